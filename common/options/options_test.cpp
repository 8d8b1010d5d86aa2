// Tests of the shared tool options: verbosity counting, the undocumented
// options, the authentication helpers, the groups a program switches on, the
// help and version texts, and a record that stays where its parser fills it.
#include "common/options/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

#include "common/options/detail.h"

namespace qtools::options {
namespace {

using Words = std::vector<std::string>;

// Switches on every optional group, so the groups listed in ConnectionOptionRegistrations
// (Kerberos, then TLS) are registered as well; this is the default for makeOptions.
constexpr EnabledOptions kAll{.Auth = true, .Connection = true, .Namespace = true};

// Init runs before New so that ConnectionOptionRegistrations is filled when New reads it, and Init
// leaves an already filled list alone, so calling it from every test is harmless. Each call
// returns a new record, because a record's parser fills that record's own fields through their
// addresses.
std::unique_ptr<ToolOptions> makeOptions(EnabledOptions enabled = kAll) {
  Init();
  return New("tool", "<options>", enabled);
}

//! A program's own group, like the generator's output group.
struct OutputGroup : ExtraOptions {
  // Options binds these fields by address, so the group must stay alive and in place until the
  // parse that fills it is done.
  std::string Filter, Out;
  std::string Name() const override { return "output"; }
  std::vector<flags::Option> Options() override {
    // These options have no value name, so the help text shows them with nothing after the equals
    // sign, as in "-f, --customFilterField=".
    return {{.Long = "customFilterField", .Short = 'f', .Description = "filter field", .Field = &Filter},
            {.Long = "out", .Short = 'o', .Description = "output file", .Field = &Out}};
  }
};

//! A program group that clashes with a shared option.
struct ClashingGroup : ExtraOptions {
  std::string Host;
  std::string Name() const override { return "output"; }
  // --host is already declared by the shared connection group, so the parser refuses this group as
  // a duplicate.
  std::vector<flags::Option> Options() override { return {{.Long = "host", .Field = &Host}}; }
};

// Each case parses on its own record and checks both the counted level and the words that are left
// as positional.
TEST(Verbosity, CountsEachOccurrence) {
  struct Case {
    Words args;
    int64_t level;
    Words positional;
  };
  // The cases cover bare and clustered flags, attached numbers, signed values and an empty value.
  // The last two cases start at the int64 limits and show that a later count leaves the level at
  // the limit rather than wrapping.
  const std::vector<Case> cases = {
      {{}, 0, {}},
      {{"-v"}, 1, {}},
      {{"-vvv"}, 3, {}},
      {{"-v", "-v"}, 2, {}},
      {{"--verbose"}, 1, {}},
      {{"--verbose=4"}, 4, {}},
      {{"-v=4"}, 4, {}},
      {{"-v="}, 1, {}},
      {{"-vv=2"}, 2, {}},
      {{"-vvv", "-vv=2"}, 2, {}},  // the digit form replaces the count so far
      {{"-v", "-v=3"}, 4, {}},
      {{"--verbose=-1"}, -1, {}},
      {{"-v", "--verbose=+2"}, 3, {}},
      {{"--verbose", "3"}, 1, {"3"}},  // the optional value never comes from the next word
      {{"--verbose=9223372036854775807", "-vvv"}, INT64_MAX, {}},
      {{"--verbose=-9223372036854775808", "--verbose=-1"}, INT64_MIN, {}},
  };
  // A fresh record per case keeps one case's counted level from carrying into the next.
  for (const Case& c : cases) {
    auto opts = makeOptions();
    auto positional = opts->Parse(c.args);
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // when the result really holds an error.
    ASSERT_TRUE(positional.ok()) << ::testing::PrintToString(c.args) << ": " << positional.error().Message();
    EXPECT_EQ(opts->Level(), c.level) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*positional, c.positional) << ::testing::PrintToString(c.args);
  }
}

// Quiet and the level are stored independently: the record still reports 3, but the logger turns
// quiet into verbosity -1, so even a level-0 message is dropped.
TEST(Verbosity, QuietWinsOverTheLevel) {
  auto opts = makeOptions();
  ASSERT_TRUE(opts->Parse({"--quiet", "-vvv"}).ok());
  EXPECT_TRUE(opts->IsQuiet());
  EXPECT_EQ(opts->Level(), 3);
  std::ostringstream sink;
  log::ToolLogger logger;
  logger.SetWriter(sink);
  logger.SetVerbosity(opts.get());
  EXPECT_EQ(logger.verbosity(), -1);
  logger.Log(0, "hidden");
  EXPECT_EQ(sink.str(), "");
}

// Parse does not return an error for a bad verbosity value; the process writes the tab-prefixed
// message and exits with 255. The last case shows that a preceding --quiet does not suppress that
// message.
TEST(VerbosityDeathTest, InvalidValueLogsAndExitsWith255) {
  for (const Words& args : std::vector<Words>{{"-vv=12"}, {"--verbose=x"}, {"-vx"}, {"--quiet", "--verbose=2x"}}) {
    EXPECT_EXIT(
        {
          auto opts = makeOptions();
          (void)opts->Parse(args);
        },
        ::testing::ExitedWithCode(255), "\tInvalid verbosity value given\n")
        << ::testing::PrintToString(args);
  }
}

// Undocumented options reach the parser only through the unknown-option hook. These cases exercise
// that hook: the integer and string readers, the valueless --csv, the removed server flags with
// their fixed message, and names that are truly unknown.
TEST(HiddenOptions, AcceptedStoredOrRefused) {
  const std::string removed =
      "--dbpath and related flags are not supported in 3.0 tools.\n"
      "See the section \"Options that are no longer supported\" in README.md for more information";
  struct Case {
    Words args;
    std::string error;  // empty: parsing succeeds
    // nullptr in the error cases; it is called only when parsing succeeds.
    std::function<void(const options::HiddenOptions&)> check;
    Words positional;
  };
  // A value may be attached or taken from the next word. "--batchSize --db x" shows that the next
  // word is taken even when it looks like an option, and is then refused as a non-integer. String
  // options accept "-x" as a value. --csv takes no value, so "foo" stays positional. Integer and
  // string options word their errors differently. "-xyz=1" is reported whole.
  const std::vector<Case> cases = {
      {{"--batchSize=0"}, "", [](auto& h) { EXPECT_EQ(h.BulkBufferSize, 0); }, {}},
      {{"--batchSize", "7", "-d", "x"}, "", [](auto& h) { EXPECT_EQ(h.BulkBufferSize, 7); }, {}},
      {{"--batchSize"}, "error parsing value for \"batchSize\": no value specified", nullptr, {}},
      {{"--batchSize", "--db", "x"},
       "error parsing value for \"batchSize\": expected an integer value but got '--db'",
       nullptr,
       {}},
      {{"--numDecodingWorkers=x1"},
       "error parsing value for \"numDecodingWorkers\": expected an integer value but got 'x1'",
       nullptr,
       {}},
      {{"--numThreads=2"}, "", [](auto& h) { EXPECT_EQ(h.MaxProcs, 2); }, {}},
      {{"--numThreads"}, "error parsing value for \"numThreads\": no value specified", nullptr, {}},
      {{"--numDecodingWorkers", "-3"}, "", [](auto& h) { EXPECT_EQ(h.NumDecodingWorkers, -3); }, {}},
      {{"--csv=no"}, "", [](auto& h) { EXPECT_TRUE(h.CSVOutputType); }, {}},
      {{"--csv", "foo"}, "", [](auto& h) { EXPECT_TRUE(h.CSVOutputType); }, {"foo"}},
      {{"--tempUsersColl="}, "", [](auto& h) { EXPECT_EQ(h.TempUsersColl, std::optional<std::string>("")); }, {}},
      {{"--tempUsersColl", "users", "left"},
       "",
       [](auto& h) {
         // Only the option that was given is set: the other stays nullopt, which is distinct from
         // the empty string that "--tempUsersColl=" stores.
         EXPECT_EQ(h.TempUsersColl, std::optional<std::string>("users"));
         EXPECT_EQ(h.TempRolesColl, std::nullopt);
       },
       {"left"}},
      {{"--tempRolesColl", "-x"},
       "",
       [](auto& h) { EXPECT_EQ(h.TempRolesColl, std::optional<std::string>("-x")); },
       {}},
      {{"--tempUsersColl"}, "couldn't parse flag tempUsersColl: no value specified", nullptr, {}},
      {{"--tempRolesColl"}, "couldn't parse flag tempRolesColl: no value specified", nullptr, {}},
      {{"--dbpath=/data"}, removed, nullptr, {}},
      {{"--journal"}, removed, nullptr, {}},
      {{"-d", "x", "--directoryperdb", "y"}, removed, nullptr, {}},
      {{"--foo"}, "unknown option \"foo\"", nullptr, {}},
      {{"--foo", "5"}, "unknown option \"foo\"", nullptr, {}},
      {{"-x"}, "unknown option \"x\"", nullptr, {}},
      {{"-xyz=1"}, "unknown option \"xyz=1\"", nullptr, {}},
  };
  for (const Case& c : cases) {
    auto opts = makeOptions();
    auto positional = opts->Parse(c.args);
    // An empty expected error marks a case where parsing must succeed.
    if (!c.error.empty()) {
      ASSERT_FALSE(positional.ok()) << ::testing::PrintToString(c.args);
      EXPECT_EQ(positional.error().Message(), c.error) << ::testing::PrintToString(c.args);
      // Error cases carry no check function, so the loop must skip the call below.
      continue;
    }
    ASSERT_TRUE(positional.ok()) << ::testing::PrintToString(c.args) << ": " << positional.error().Message();
    EXPECT_EQ(*positional, c.positional) << ::testing::PrintToString(c.args);
    c.check(opts->HiddenOptions);
  }
}

// Each reader returns the value and whether it consumed the next word, so the hook knows whether
// to skip that word.
TEST(HiddenOptions, ValueReaders) {
  using detail::getIntArg, detail::getStringArg, detail::parseVal;
  // With no attached value, the first following word supplies the value and is marked consumed.
  auto fromNext = getIntArg(std::nullopt, {"12", "x"});
  ASSERT_TRUE(fromNext.ok());
  EXPECT_EQ(fromNext->Value, 12);
  EXPECT_TRUE(fromNext->Consumed);

  // An attached value wins over the next word, and the next word is left in place.
  auto attached = getIntArg("-4", {"12"});
  ASSERT_TRUE(attached.ok());
  EXPECT_EQ(attached->Value, -4);
  EXPECT_FALSE(attached->Consumed);

  // An attached empty string still counts as given, so "next" is not taken.
  auto emptyAttached = getStringArg("", {"next"});
  ASSERT_TRUE(emptyAttached.ok());
  EXPECT_EQ(emptyAttached->Value, "");
  EXPECT_FALSE(emptyAttached->Consumed);

  // No attached value and no following word gives the "no value specified" error.
  auto none = getStringArg(std::nullopt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no value specified");

  // A number beyond int64 is refused with the same message as a non-numeric word.
  auto notInteger = getIntArg("99999999999999999999", {});
  ASSERT_FALSE(notInteger.ok());
  EXPECT_EQ(notInteger.error().Message(), "expected an integer value but got '99999999999999999999'");

  // parseVal reads the number that follows the equals sign in a clustered verbosity word.
  EXPECT_EQ(parseVal("vv=7"), 7);
}

// Without the connection group, its options and the groups registered right after it (Kerberos,
// TLS) are unknown. The error names the option without its leading dashes.
TEST(Groups, ProgramWithoutConnectionGroupRefusesItsOptions) {
  for (const char* option : {"--host", "--port", "--ssl", "--gssapiServiceName"}) {
    auto opts = makeOptions({.Auth = true, .Connection = false, .Namespace = true});
    auto result = opts->Parse({option, "x"});
    ASSERT_FALSE(result.ok()) << option;
    EXPECT_EQ(result.error().Message(), format::Sprintf("unknown option \"%v\"", std::string(option).substr(2)));
  }
  // An empty EnabledOptions turns every optional group off, so authentication and namespace
  // options are unknown too. The same record can be reused here because every parse fails.
  auto bare = makeOptions({});
  for (const char* option : {"--username", "--db"}) {
    auto result = bare->Parse({option, "x"});
    ASSERT_FALSE(result.ok()) << option;
  }
  // Forced help lists only the groups that were registered: general and verbosity are always
  // present.
  std::ostringstream help;
  bare->PrintHelp(true, help);
  EXPECT_EQ(help.str().find("connection options"), std::string::npos);
  EXPECT_EQ(help.str().find("ssl options"), std::string::npos);
  EXPECT_NE(help.str().find("verbosity options"), std::string::npos);
}

// The parser fills the groups through their addresses, so the record can be
// neither copied nor moved: a copy's parser would still fill the original.
static_assert(!std::is_copy_constructible_v<ToolOptions> && !std::is_move_constructible_v<ToolOptions> &&
              !std::is_copy_assignable_v<ToolOptions> && !std::is_move_assignable_v<ToolOptions>);

// One parse touches every group. Here "-h" means --host, not help. "-pse cret" keeps the space in
// the attached value, "-dtest" attaches without a separator, and "-o -" takes "-" as a value.
// --help and --version only set flags: Parse neither prints nor exits.
TEST(Groups, ParsedValuesLandInTheGroups) {
  auto opts = makeOptions();
  OutputGroup output;
  opts->AddOptions(output);
  auto positional = opts->Parse({"-h",
                                 "rs0/a,b",
                                 "--port=27018",
                                 "-u",
                                 "me",
                                 "-pse cret",
                                 "--authenticationDatabase",
                                 "admin",
                                 "--authenticationMechanism=PLAIN",
                                 "-dtest",
                                 "-c",
                                 "coll",
                                 "--gssapiServiceName",
                                 "svc",
                                 "--ssl",
                                 "--sslCAFile=ca.pem",
                                 "--sslFIPSMode",
                                 "-o",
                                 "-",
                                 "--customFilterField=f",
                                 "--help",
                                 "--version"});
  // No words are left over, which shows that every option consumed its own value.
  ASSERT_TRUE(positional.ok()) << positional.error().Message();
  EXPECT_TRUE(positional->empty());
  EXPECT_EQ(opts->Connection.Host, "rs0/a,b");
  EXPECT_EQ(opts->Connection.Port, "27018");
  EXPECT_EQ(opts->Auth.Username, "me");
  EXPECT_EQ(opts->Auth.Password, "se cret");
  EXPECT_EQ(opts->Auth.Source, "admin");
  EXPECT_EQ(opts->Auth.Mechanism, "PLAIN");
  EXPECT_EQ(opts->Namespace.DB, "test");
  EXPECT_EQ(opts->Namespace.Collection, "coll");
  EXPECT_EQ(opts->Kerberos.Service, "svc");
  EXPECT_TRUE(opts->SSL.UseSSL);
  EXPECT_EQ(opts->SSL.SSLCAFile, "ca.pem");
  EXPECT_TRUE(opts->SSL.SSLFipsMode);
  EXPECT_EQ(output.Out, "-");
  EXPECT_EQ(output.Filter, "f");
  EXPECT_TRUE(opts->General.Help);
  EXPECT_TRUE(opts->General.Version);
}

// The struct default for MaxProcs is 0, yet the record holds at least 1 because New sets the
// thread count. VersionStr comes from ToolsVersion.
TEST(Groups, FreshOptions) {
  auto opts = makeOptions();
  EXPECT_EQ(opts->AppName, "tool");
  EXPECT_EQ(opts->VersionStr, "3.2.4");
  EXPECT_FALSE(opts->Direct);
  EXPECT_EQ(opts->ReplicaSetName, "");
  EXPECT_GE(opts->HiddenOptions.MaxProcs, 1);
  EXPECT_EQ(opts->HiddenOptions.BulkBufferSize, 10000);
  EXPECT_EQ(opts->HiddenOptions.TempUsersColl, std::nullopt);
}

// AddOptions aborts instead of returning the parser's error, and the message names both the
// program group and the duplicated option.
TEST(GroupsDeathTest, ProgramGroupTheParserRefusesAborts) {
  EXPECT_DEATH(
      {
        auto opts = makeOptions();
        ClashingGroup group;
        opts->AddOptions(group);
      },
      "error setting command line options for  output: group \"output options\": option `--host' is declared twice");
}

// An explicit source always wins. The external mechanisms give "$external" even when a database is
// set. Otherwise --db is used, and the result is empty when nothing is given.
TEST(Auth, AuthenticationDatabase) {
  struct Case {
    std::string source, mechanism, db, expected;
    bool external;
  };
  const std::vector<Case> cases = {
      {"admin", "GSSAPI", "test", "admin", true},
      {"", "PLAIN", "test", "$external", true},
      {"", "GSSAPI", "", "$external", true},
      {"", "QUARNBASE-X509", "test", "$external", true},
      {"", "SCRAM-SHA-1", "test", "test", false},
      {"", "plain", "test", "test", false},  // mechanism names are case-sensitive
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    auto opts = makeOptions();
    opts->Auth.Source = c.source;
    opts->Auth.Mechanism = c.mechanism;
    opts->Namespace.DB = c.db;
    EXPECT_EQ(opts->GetAuthenticationDatabase(), c.expected) << c.source << "/" << c.mechanism << "/" << c.db;
    EXPECT_EQ(opts->RequiresExternalDB(), c.external) << c.mechanism;
  }
}

// A password is asked for only when a user name is set, the password is empty, and the mechanism
// is neither QUARNBASE-X509 nor GSSAPI. The lowercase "gssapi" is not recognised, so it still
// asks.
TEST(Auth, ShouldAskForPassword) {
  struct Case {
    std::string user, password, mechanism;
    bool ask;
  };
  const std::vector<Case> cases = {
      {"me", "", "", true},       {"me", "", "QUARNBASE-X509", false}, {"me", "", "GSSAPI", false},
      {"me", "", "gssapi", true}, {"me", "", "PLAIN", true},           {"me", "pw", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    auto opts = makeOptions();
    opts->Auth.Username = c.user;
    opts->Auth.Password = c.password;
    opts->Auth.Mechanism = c.mechanism;
    EXPECT_EQ(opts->ShouldAskForPassword(), c.ask) << c.user << "/" << c.password << "/" << c.mechanism;
  }
}

// Groups appear in registration order: general, verbosity, connection, then the connection
// registrations (Kerberos, TLS), then authentication, namespace, and last the program's group.
// Each group aligns its own description column.
TEST(Help, EveryGroupInRegistrationOrderWithItsOptions) {
  auto opts = makeOptions();
  OutputGroup output;
  opts->AddOptions(output);
  std::ostringstream help;
  // The return value reports only whether --help was given, even when forcing writes the text.
  EXPECT_FALSE(opts->PrintHelp(true, help));  // forced: written, but --help was not given
  EXPECT_EQ(help.str(), R"(Usage:
  tool <options>

general options:
      --help     print usage
      --version  print the tool version and exit

verbosity options:
  -v, --verbose[=<level>]  more detailed log output (include multiple times for more verbosity, e.g. -vvvvv, or specify a numeric value, e.g. --verbose=N)
      --quiet              hide all log output

connection options:
  -h, --host=<hostname>  quarnbase host to connect to (setname/host1,host2 for replica sets)
      --port=<port>      server port (can also use --host hostname:port)

kerberos options:
      --gssapiServiceName=<service-name>  service name to use when authenticating using GSSAPI/Kerberos ('quarnbase' by default)
      --gssapiHostName=<host-name>        hostname to use when authenticating using GSSAPI/Kerberos (remote server's address by default)

ssl options:
      --ssl                           connect to a quarnd or quarns that has ssl enabled
      --sslCAFile=<filename>          the .pem file containing the root certificate chain from the certificate authority
      --sslPEMKeyFile=<filename>      the .pem file containing the certificate and key
      --sslPEMKeyPassword=<password>  the password to decrypt the sslPEMKeyFile, if necessary
      --sslCRLFile=<filename>         the .pem file containing the certificate revocation list
      --sslAllowInvalidCertificates   bypass the validation for server certificates
      --sslAllowInvalidHostnames      bypass the validation for server name
      --sslFIPSMode                   use FIPS mode of the installed openssl library

authentication options:
  -u, --username=<username>                     username for authentication
  -p, --password=<password>                     password for authentication
      --authenticationDatabase=<database-name>  database that holds the user's credentials
      --authenticationMechanism=<mechanism>     authentication mechanism to use

namespace options:
  -d, --db=<database-name>            database to use
  -c, --collection=<collection-name>  collection to use

output options:
  -f, --customFilterField=  filter field
  -o, --out=                output file
)");

  // When help is neither forced nor requested, nothing is written and the call returns false.
  std::ostringstream none;
  EXPECT_FALSE(opts->PrintHelp(false, none));
  EXPECT_EQ(none.str(), "");
  // After --help is parsed, the same text is written unforced and the call returns true.
  ASSERT_TRUE(opts->Parse({"--help"}).ok());
  std::ostringstream asked;
  EXPECT_TRUE(opts->PrintHelp(false, asked));
  EXPECT_EQ(asked.str(), help.str());
}

// The version block has two lines: the app name with ToolsVersion, then the git version line.
TEST(Version, WrittenOnlyWhenAsked) {
  auto opts = makeOptions();
  std::ostringstream out;
  // The same stream is reused, so this empty first write lets the later comparison see only the
  // version block.
  EXPECT_FALSE(opts->PrintVersion(out));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(opts->Parse({"--version"}).ok());
  EXPECT_TRUE(opts->PrintVersion(out));
  EXPECT_EQ(out.str(), "tool version: 3.2.4\ngit version: not-built-with-ldflags\n");
}

}  // namespace
}  // namespace qtools::options
