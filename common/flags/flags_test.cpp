// Tests of the declarative command-line parser: a command set shaped like the
// loader's (import/drop/list) for commands, positional arguments and the
// parser's errors, and a hook-driven option set for what the hooks receive.
#include "common/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qtools::flags {
namespace {

using Words = std::vector<std::string>;

//! Records each run of a command.
class RecordingCommand : public Commander {
 public:
  // Counts the run and keeps the leftovers before looking at fail. A failing run is therefore
  // still recorded, and its error is what Parse must hand back.
  Status Execute(const std::vector<std::string>& args) override {
    ++runs;
    leftovers = args;
    if (fail) return Error("command failed");
    return {};
  }
  // Error cases assert that this stays 0 for every command, which shows that a parsing error stops
  // before any Execute.
  int runs = 0;
  Words leftovers;
  bool fail = false;
};

//! A command line shaped like the loader's: --help and --version at the
//! root; import, drop and list with --host/-h, --port/-p, --password/-W and
//! a user name; files for import, --all and table names for drop.
struct LoaderLine {
  // Each command gets its own Common, so the same option names fill separate fields depending on
  // which command word came before them.
  struct Common {
    std::string Hostname;
    int64_t Port = 0;
    std::string Password;
    std::string Username;
  };
  bool Help = false;
  bool Version = false;
  Common import, drop, list;
  Words Files, Tables;
  bool All = false;
  RecordingCommand importRun, dropRun, listRun;
  // The parser keeps raw pointers into this struct's members, so a LoaderLine must not be copied
  // or moved once built; every test case builds a fresh one.
  Parser parser{"quarnsql"};

  // The port default "27032" is converted to an integer when the option is absent. The password
  // has no default, so its field keeps whatever it held, which is empty here.
  static std::vector<Option> commonOptions(Common& c) {
    return {
        {.Long = "host",
         .Short = 'h',
         .Description = "database server host or socket directory",
         .Default = "localhost",
         .Field = &c.Hostname},
        {.Long = "port", .Short = 'p', .Description = "database server port", .Default = "27032", .Field = &c.Port},
        {.Long = "password", .Short = 'W', .Description = "database password", .Field = &c.Password},
    };
  }
  // Required and single-valued, so it is filled by the first free word after the command word. For
  // import it comes before the Files list, which takes every remaining word.
  static Positional user(Common& c) {
    return {.Name = "Username", .Description = "database username", .Required = true, .Field = &c.Username};
  }

  LoaderLine() {
    // Root flags with no short name and no default stay false unless given, and they are accepted
    // before or after any command word.
    EXPECT_TRUE(parser.AddOption({.Long = "help", .Field = &Help}).ok());
    EXPECT_TRUE(parser.AddOption({.Long = "version", .Field = &Version}).ok());
    // Files is a required list, so "import u" fails with the "at least 1 argument" wording.
    EXPECT_TRUE(parser
                    .AddCommand({.Name = "import",
                                 .Options = commonOptions(import),
                                 .Args = {user(import),
                                          {.Name = "Files",
                                           .Description = "a schema file (may be specified more than once)",
                                           .Required = true,
                                           .Field = &Files}},
                                 .Runner = &importRun})
                    .ok());
    // drop reuses the common options and adds --all; its default must be "true" or "false" because
    // it fills a bool.
    std::vector<Option> dropOptions = commonOptions(drop);
    dropOptions.push_back(
        {.Long = "all", .Description = "drops all the database tables", .Default = "false", .Field = &All});
    // Tables is optional, so "drop u" with no table names parses.
    EXPECT_TRUE(
        parser
            .AddCommand(
                {.Name = "drop",
                 .Options = dropOptions,
                 .Args = {user(drop), {.Name = "Tables", .Description = "database tables to drop", .Field = &Tables}},
                 .Runner = &dropRun})
            .ok());
    EXPECT_TRUE(
        parser.AddCommand({.Name = "list", .Options = commonOptions(list), .Args = {user(list)}, .Runner = &listRun})
            .ok());
  }

  // Summed so that an error case can check that no command ran at all.
  int totalRuns() const { return importRun.runs + dropRun.runs + listRun.runs; }
};

struct ErrorCase {
  Words args;
  std::string message;
};

TEST(Commands, ParserErrorsAreExactAndRunNothing) {
  // Notable cases: "--host" before the command word is unknown because command options are out of
  // scope there. "lst" and "imprt" get a suggestion, while "bogus" gets the command list. "--" is
  // the option with the empty name. "--host -W" refuses to take an option as a value. A bool flag
  // refuses "=", even in "--all=true".
  const std::vector<ErrorCase> cases = {
      {{}, "Please specify one command of: drop, import or list"},
      {{"bogus"}, "Unknown command `bogus'. Please specify one command of: drop, import or list"},
      {{"lst"}, "Unknown command `lst', did you mean `list'?"},
      {{"imprt", "u", "f"}, "Unknown command `imprt', did you mean `import'?"},
      {{"--host", "h", "import", "u", "f"}, "unknown flag `host'"},
      {{"-W", "pw", "list", "u"}, "unknown flag `W'"},
      {{"import", "-x", "u", "f"}, "unknown flag `x'"},
      {{"list", "--", "u"}, "unknown flag `'"},
      {{"import"}, "the required arguments `Username` and `Files (at least 1 argument)` were not provided"},
      {{"import", "u"}, "the required argument `Files (at least 1 argument)` was not provided"},
      {{"list"}, "the required argument `Username` was not provided"},
      {{"--version", "list"}, "the required argument `Username` was not provided"},
      {{"import", "-p", "abc", "u", "f"},
       "invalid argument for flag `-p, --port' (expected int): \"abc\" is not a decimal integer"},
      {{"list", "--port=99999999999999999999", "u"},
       "invalid argument for flag `-p, --port' (expected int): \"99999999999999999999\" is out of the range of a "
       "64-bit integer"},
      {{"list", "u", "--port"}, "expected argument for flag `-p, --port'"},
      {{"list", "u", "-W"}, "expected argument for flag `-W, --password'"},
      {{"import", "--host", "-W", "x", "u", "f"}, "expected argument for flag `-h, --host', but got option `-W'"},
      {{"--help=yes"}, "bool flag `--help' cannot have an argument"},
      {{"drop", "--all=true", "u"}, "bool flag `--all' cannot have an argument"},
  };
  // A fresh line per case, since fields and the active command carry over from one Parse to the
  // next.
  for (const ErrorCase& c : cases) {
    LoaderLine line;
    auto result = line.parser.Parse(c.args);
    ASSERT_FALSE(result.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.error().Message(), c.message) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.totalRuns(), 0) << ::testing::PrintToString(c.args);
  }
}

TEST(Commands, ValuesAttachedOrNextAndDefaultsForOmittedOptions) {
  LoaderLine line;
  // "-hdb.local" is a cluster whose first letter takes a value, so the rest of the word is the
  // host. "--port=5433" splits at the "=". "-W" takes the next word "-" because a lone dash is no
  // option. "u" fills Username, and both files fill the list.
  auto result = line.parser.Parse({"import", "-hdb.local", "--port=5433", "-W", "-", "u", "a.yaml", "b.yaml"});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(line.import.Hostname, "db.local");
  EXPECT_EQ(line.import.Port, 5433);
  EXPECT_EQ(line.import.Password, "-");  // a lone dash is a value, not an option
  EXPECT_EQ(line.import.Username, "u");
  EXPECT_EQ(line.Files, (Words{"a.yaml", "b.yaml"}));
  EXPECT_EQ(line.importRun.runs, 1);
  ASSERT_NE(line.parser.Active(), nullptr);
  EXPECT_EQ(line.parser.Active()->Name, "import");

  LoaderLine other;
  // "-p=7" attaches 7 because "=" directly follows the letter. "--password" takes the empty next
  // word as its value, since it does not start with "-". Host is absent, so its default is stored.
  ASSERT_TRUE(other.parser.Parse({"list", "u", "-p=7", "--password", ""}).ok());
  EXPECT_EQ(other.list.Hostname, "localhost");
  EXPECT_EQ(other.list.Port, 7);
  EXPECT_EQ(other.list.Password, "");

  LoaderLine defaults;
  // Both options are omitted, so both defaults are stored; the port default goes through integer
  // conversion to give 27032.
  ASSERT_TRUE(defaults.parser.Parse({"list", "u"}).ok());
  EXPECT_EQ(defaults.list.Hostname, "localhost");
  EXPECT_EQ(defaults.list.Port, 27032);
}

TEST(Commands, LeftoversReachTheCommandAndRootFlagsWorkAnywhere) {
  LoaderLine line;
  // With list selected, "extra" and "more" fill no positional and cannot select a second command,
  // so they become leftovers. "--help" after them still sets the root flag. The same leftovers
  // reach Execute and the result.
  auto result = line.parser.Parse({"list", "u", "extra", "--help", "more"});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_TRUE(line.Help);
  EXPECT_EQ(line.listRun.runs, 1);
  EXPECT_EQ(line.listRun.leftovers, (Words{"extra", "more"}));
  EXPECT_EQ(*result, (Words{"extra", "more"}));

  LoaderLine drop;
  // "--all" is a flag, so it takes no value and "u" remains the Username; t1 and t2 fill the
  // Tables list.
  ASSERT_TRUE(drop.parser.Parse({"--version", "drop", "--all", "u", "t1", "t2"}).ok());
  EXPECT_TRUE(drop.Version);
  EXPECT_TRUE(drop.All);
  EXPECT_EQ(drop.drop.Username, "u");
  EXPECT_EQ(drop.Tables, (Words{"t1", "t2"}));
  EXPECT_EQ(drop.dropRun.runs, 1);
}

TEST(Commands, FailedParseKeepsWhatWasSeenAndCommandErrorsPassThrough) {
  // "import --help" without its arguments: the error comes back, but the
  // caller still learns that --help was given and which command it was for.
  LoaderLine line;
  // --help is set as the words are read, and only then does the required-argument check fail. The
  // error undoes neither the field nor the selection.
  auto result = line.parser.Parse({"import", "--help"});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(line.Help);
  ASSERT_NE(line.parser.Active(), nullptr);
  EXPECT_EQ(line.parser.Active()->Name, "import");

  LoaderLine failing;
  failing.listRun.fail = true;
  // Execute's error is the whole result; the parser adds no wording to it.
  auto failed = failing.parser.Parse({"list", "u"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "command failed");
}

TEST(Help, ListsGroupsOptionsDefaultsAndCommands) {
  LoaderLine line;
  std::ostringstream root;
  // No Parse has run, so no command is active and the help ends with the list of commands,
  // expected here in name order rather than declaration order.
  line.parser.WriteHelp(root);
  EXPECT_EQ(root.str(),
            "Usage:\n"
            "  quarnsql [OPTIONS] <command>\n"
            "\n"
            "Application Options:\n"
            "      --help     \n"
            "      --version  \n"
            "\n"
            "Available commands:\n"
            "  drop\n"
            "  import\n"
            "  list\n");

  // The parse fails on the missing Username but still selects drop, so the help now shows drop's
  // options and arguments. The required single argument appears bare and the optional list in
  // brackets with "...". Each long name that takes a value is followed by "=", and each default
  // appears in parentheses.
  ASSERT_FALSE(line.parser.Parse({"drop"}).ok());
  std::ostringstream drop;
  line.parser.WriteHelp(drop);
  EXPECT_EQ(drop.str(),
            "Usage:\n"
            "  quarnsql [OPTIONS] drop [drop-OPTIONS] Username [Tables...]\n"
            "\n"
            "Application Options:\n"
            "      --help     \n"
            "      --version  \n"
            "\n"
            "drop command options:\n"
            "  -h, --host=      database server host or socket directory (default: localhost)\n"
            "  -p, --port=      database server port (default: 27032)\n"
            "  -W, --password=  database password\n"
            "      --all        drops all the database tables (default: false)\n"
            "\n"
            "drop command arguments:\n"
            "  Username:  database username\n"
            "  Tables:    database tables to drop\n");
}

TEST(Help, ShowsUsageTextValueNamesAndOptionalValues) {
  std::string level, out;
  bool quiet = false;
  // The expected usage line is the given name with nothing appended.
  Parser parser("tool <options>", "");
  // Groups are listed in the order they were added, and each group aligns its own description
  // column, as the different widths of the two groups show. An optional value appears as
  // "[=<level>]".
  ASSERT_TRUE(parser
                  .AddGroup({"verbosity options",
                             {{.Long = "verbose",
                               .Short = 'v',
                               .ValueName = "<level>",
                               .Description = "more output",
                               .OptionalValue = "",
                               .Field = Handler([&](const std::string& v) { level += v; })},
                              {.Long = "quiet", .Description = "no output", .Field = &quiet}}})
                  .ok());
  ASSERT_TRUE(
      parser.AddGroup({"output options", {{.Long = "out", .Short = 'o', .Description = "file", .Field = &out}}}).ok());
  std::ostringstream help;
  parser.WriteHelp(help);
  EXPECT_EQ(help.str(),
            "Usage:\n"
            "  tool <options>\n"
            "\n"
            "verbosity options:\n"
            "  -v, --verbose[=<level>]  more output\n"
            "      --quiet              no output\n"
            "\n"
            "output options:\n"
            "  -o, --out=  file\n");
}

//! A hook-driven option set: -v with an optional value handled per
//! occurrence, -d with a required value, and a hook that records what it
//! receives and consumes one word when asked.
struct HookLine {
  Words values;  // what the -v handler received
  std::string db;
  // One record per hook call: the name without dashes, the value attached with "=", and the words
  // after the option.
  struct Call {
    std::string name;
    std::optional<std::string> value;
    Words args;
  };
  std::vector<Call> calls;
  // When set, the hook drops the word after the unknown option, as if that option had taken a
  // value.
  bool consume = false;
  Parser parser{"tool"};

  HookLine() {
    EXPECT_TRUE(
        parser
            .AddGroup(
                {"g",
                 {{.Long = "verbose", .Short = 'v', .OptionalValue = "", .Field = Handler([this](const std::string& v) {
                                                                           values.push_back(v);
                                                                         })},
                  {.Long = "db", .Short = 'd', .Field = &db}}})
            .ok());
    parser.SetUnknownOptionHook(
        [this](const std::string& name, const std::optional<std::string>& value, Words args) -> Result<Words> {
          calls.push_back({name, value, args});
          // An error from the hook ends parsing and is returned unchanged.
          if (name == "fail") return Error("hook refused");
          if (consume && !args.empty()) args.erase(args.begin());
          return args;
        });
  }
};

TEST(Hooks, OptionalValueHandlerReceivesTheValueOfEachOccurrence) {
  struct Case {
    Words args;
    Words values;
    Words leftovers;
  };
  // Traces: "-vvv" is a cluster whose first letter takes a value, so one call receives "vv".
  // "-vv=4" has its "=" after the second letter, so the cluster rule gives "v=4". "-v=" attaches
  // the empty text. "--verbose 4" never takes the next word, so it receives the optional value ""
  // and "4" becomes a leftover.
  const std::vector<Case> cases = {
      {{"-v"}, {""}, {}},
      {{"--verbose"}, {""}, {}},
      {{"-vvv"}, {"vv"}, {}},
      {{"--verbose=4"}, {"4"}, {}},
      {{"-v=4"}, {"4"}, {}},
      {{"-vv=4"}, {"v=4"}, {}},
      {{"-v="}, {""}, {}},
      {{"--verbose", "4"}, {""}, {"4"}},
      {{"-v", "-v", "x"}, {"", ""}, {"x"}},
  };
  for (const Case& c : cases) {
    HookLine line;
    auto result = line.parser.Parse(c.args);
    ASSERT_TRUE(result.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.values, c.values) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*result, c.leftovers) << ::testing::PrintToString(c.args);
  }
}

TEST(Hooks, UnknownOptionHookReceivesNameAttachedValueAndTheRest) {
  struct Case {
    Words args;
    std::string name;
    std::optional<std::string> value;
    Words rest;
  };
  // In "-xy=5" the "=" does not come right after the first letter, so the whole cluster, equals
  // sign included, is the name and no value is attached. "--" reaches the hook with the empty
  // name. "--foo 5" gets no value and sees "5" among the words that follow.
  const std::vector<Case> cases = {
      {{"--batchSize=5", "a"}, "batchSize", "5", {"a"}},
      {{"--foo", "5"}, "foo", std::nullopt, {"5"}},
      {{"--tempUsersColl="}, "tempUsersColl", "", {}},
      {{"-x=5"}, "x", "5", {}},
      {{"-xyz"}, "xyz", std::nullopt, {}},
      {{"-xy=5"}, "xy=5", std::nullopt, {}},
      {{"--"}, "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    HookLine line;
    ASSERT_TRUE(line.parser.Parse(c.args).ok()) << ::testing::PrintToString(c.args);
    ASSERT_EQ(line.calls.size(), 1u) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.calls[0].name, c.name) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.calls[0].value, c.value) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.calls[0].args, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(Hooks, ParsingContinuesWithTheHooksWordsAndStopsOnItsError) {
  HookLine consuming;
  consuming.consume = true;
  // The hook eats "7", parsing resumes at "-d test", and "left" is the only leftover.
  auto result = consuming.parser.Parse({"--batchSize", "7", "-d", "test", "left"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(consuming.db, "test");
  EXPECT_EQ(*result, Words{"left"});

  HookLine keeping;
  // The hook returns "foo" untouched, so it ends as a leftover, while "-dtest" fills db from its
  // cluster.
  result = keeping.parser.Parse({"--csv", "foo", "-dtest"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(keeping.db, "test");
  EXPECT_EQ(*result, Words{"foo"});

  HookLine failing;
  // Parsing stops at the hook's error, before "-d x", so db is never written.
  result = failing.parser.Parse({"--fail", "-d", "x"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "hook refused");
  EXPECT_EQ(failing.db, "");
}

TEST(Declarations, MalformedOnesAreRefusedAndLeaveNoTrace) {
  bool flag = false;
  std::string text;
  int64_t number = 0;
  Words list;
  RecordingCommand run;
  Parser parser("tool");
  ASSERT_TRUE(parser.AddOption({.Long = "help", .Field = &flag}).ok());
  ASSERT_TRUE(
      parser.AddCommand({.Name = "go", .Options = {{.Long = "host", .Short = 'h', .Field = &text}}, .Runner = &run})
          .ok());

  struct Case {
    const char* what;
    Status status;
    std::string message;
  };
  // The cases call the parser while the list is built, in order. Each refused declaration must
  // leave the parser as it was, so every later case still sees only --help and the go command.
  // "root against command" fails on -h because go's -h is already visible beside the root options.
  const std::vector<Case> cases = {
      {"root duplicate", parser.AddOption({.Long = "help", .Field = &flag}), "option `--help' is declared twice"},
      {"root against command", parser.AddGroup({"g", {{.Long = "x", .Short = 'h', .Field = &text}}}),
       "group \"g\": short name `-h' is declared twice"},
      {"duplicate inside a group",
       parser.AddGroup({"g", {{.Long = "a", .Field = &text}, {.Long = "a", .Field = &text}}}),
       "group \"g\": option `--a' is declared twice"},
      {"no long name", parser.AddOption({.Short = 'q', .Description = "quiet", .Field = &flag}),
       "an option needs a long name (\"quiet\")"},
      {"bad long name", parser.AddOption({.Long = "a=b", .Field = &text}), "invalid option name \"a=b\""},
      {"bad short name", parser.AddOption({.Long = "a", .Short = '=', .Field = &text}),
       "invalid short name \"=\" for option `--a'"},
      {"no field", parser.AddOption({.Long = "a", .Field = static_cast<std::string*>(nullptr)}),
       "option `--a' has no field to fill"},
      {"optional flag", parser.AddOption({.Long = "a", .OptionalValue = "", .Field = &flag}),
       "flag `--a' cannot take an optional value"},
      {"bad integer default", parser.AddOption({.Long = "a", .Default = "x", .Field = &number}),
       "invalid default \"x\" for option `--a': \"x\" is not a decimal integer"},
      {"bad flag default", parser.AddOption({.Long = "a", .Default = "yes", .Field = &flag}),
       "invalid default \"yes\" for option `--a': \"yes\" is neither true nor false"},
      {"duplicate command", parser.AddCommand({.Name = "go", .Runner = &run}), "command \"go\" is declared twice"},
      {"command clashes with root",
       parser.AddCommand({.Name = "b", .Options = {{.Long = "help", .Field = &flag}}, .Runner = &run}),
       "command \"b\": option `--help' is declared twice"},
      {"nothing to run", parser.AddCommand({.Name = "c"}), "command \"c\" has nothing to run"},
      {"list not last",
       parser.AddCommand(
           {.Name = "d", .Args = {{.Name = "L", .Field = &list}, {.Name = "S", .Field = &text}}, .Runner = &run}),
       "command \"d\": the list argument \"L\" must be the last"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.what;
    EXPECT_EQ(c.status.error().Message(), c.message) << c.what;
  }
  // Nothing refused was kept: the declared line still parses as before.
  auto result = parser.Parse({"go", "-h", "x", "--help"});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(text, "x");
  EXPECT_TRUE(flag);
}

TEST(ParseInt, DecimalWithOptionalSignWithin64Bits) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // Both extremes of int64 parse, and one past the maximum does not. A sign alone, leading or
  // trailing junk, and a hex prefix are all refused.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    auto n = ParseInt(c.text);
    EXPECT_EQ(n.ok(), c.value.has_value()) << c.text;
    // The value is compared only when both sides expect success; a disagreement about ok is
    // already reported on the line above.
    if (n.ok() && c.value) {
      EXPECT_EQ(*n, *c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace qtools::flags
