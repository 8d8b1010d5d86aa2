// Tests of the quarnsql program as a user runs it: parser errors with the
// hint line and exit status, help and version that run no command, the
// password prompt, failing commands, closed or abandoned standard streams,
// hostile schema files, SQL types read by the server, the schema that list
// and drop look at, and the forms of host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <sstream>

#include "quarnsql/test_support.h"

namespace qtools::quarnsql {
namespace {

using testsupport::Cluster;
using testsupport::Query;
using testsupport::RunQuarnsql;

// This is the last line on standard error after every error that ends a run with status 1, for
// parser and command errors alike.
const std::string kHint = "try 'quarnsql --help' for more information";

// These are the views in schema public, by name. Each imported table shows up here, so an empty
// result means nothing visible was imported there.
const char* kViews = "SELECT table_name FROM information_schema.views WHERE table_schema = 'public' ORDER BY 1";

// A table entry of a schema file: one column "name" of the SQL type `sqlType`.
std::string tableEntry(const std::string& name, const std::string& sqlType = "varchar") {
  // The collection is named like the table, and its one column is "name"; tableEntry("a",
  // "int[3]") gives that column the SQL type int[3].
  return "  - table: " + name + "\n    collection: " + name + "\n    columns:\n    - Name: name\n      SqlType: " +
         sqlType + "\n";
}

// A schema file of the database crm with the given table entries.
std::string schemaOf(const std::string& tables) { return "schema:\n- db: crm\n  tables:\n" + tables; }

// One table, people, in database crm, used wherever a test only needs an import that succeeds.
const std::string kSchema = schemaOf(tableEntry("people"));

// The lines of a program's standard output, sorted (the server chooses the
// order of listed views).
std::vector<std::string> sortedLines(const std::string& out) {
  // getline drops each newline, so "b\na\n" gives {"a", "b"}.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class CliTest : public testsupport::ServerTest {
 protected:
  // `word`, the test role's connection options and password, its name, then `rest`.
  static std::vector<std::string> command(const std::string& word, const std::vector<std::string>& rest = {}) {
    // -W passes the password on the command line, so no run built here prompts or reads standard
    // input.
    std::vector<std::string> args = {word, "-h", Cluster().Host(), "-p", std::to_string(Cluster().Port()),
                                     "-W", Cluster().Password(), Cluster().User()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
};

// The cases cover a missing or unknown command, a near-miss name that gets a suggestion, a flag
// before the command, missing positionals, a bad port, a password flag with no value or followed
// by another option, and a value on a bool flag.
TEST_F(CliTest, ParserErrorsAreReportedWithTheHintAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "Please specify one command of: drop, import or list"},
      {{"bogus"}, "Unknown command `bogus'. Please specify one command of: drop, import or list"},
      {{"lst"}, "Unknown command `lst', did you mean `list'?"},
      {{"--host", "h", "import", "u", "f"}, "unknown flag `host'"},
      {{"import"}, "the required arguments `Username` and `Files (at least 1 argument)` were not provided"},
      {{"import", "u"}, "the required argument `Files (at least 1 argument)` was not provided"},
      {{"import", "-p", "abc", "u", "f"},
       "invalid argument for flag `-p, --port' (expected int): \"abc\" is not a decimal integer"},
      {{"list", "u", "-W"}, "expected argument for flag `-W, --password'"},
      {{"list", "-W", "-h", "x", "u"}, "expected argument for flag `-W, --password', but got option `-h'"},
      {{"drop", "--all=yes", "u"}, "bool flag `--all' cannot have an argument"},
      {{"drop", "--bogus", "u"}, "unknown flag `bogus'"},
  };
  for (const auto& c : cases) {
    // A password on standard input would be read if any command ran.
    auto run = RunQuarnsql(c.args, "pw\n");
    // Each case needs status 1, the message then kHint on standard error, and nothing on standard
    // output.
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.errLines(), (std::vector<std::string>{c.error, kHint}));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CliTest, HelpAndVersionPrintTheirTextAndRunNoCommand) {
  // These are complete import arguments: without --help or --version, a run with them would import
  // kSchema.
  const std::vector<std::string> fullImport = command("import", {WriteFile("s.yml", kSchema)});

  struct Case {
    std::vector<std::string> args;
    std::string outStart;  // the beginning of standard output
    std::string outPart;   // a part of standard output
  };
  // With both flags, only help is printed (see the check below); --version before list prints the
  // version and lists nothing.
  std::vector<Case> cases = {
      {{"--help"}, "Usage:", "Application Options"},
      {{"import", "--help"}, "Usage:", "a schema file (may be specified more than once)"},
      {{"list", "--help"}, "Usage:", "-h, --host=      database server host or socket directory (default: localhost)\n"
                                     "  -p, --port=      database server port (default: 27032)\n"},
      {{"--help", "--version"}, "Usage:", "Usage:"},
      {{"--version", "list"}, "quarnsql version: 1.1.3\ngit version: ", "git version: "},
  };
  for (const char* flag : {"--help", "--version"}) {
    std::vector<std::string> args = fullImport;
    // The flag goes right after the command word, so it is parsed among the import's own options.
    args.insert(args.begin() + 1, flag);
    cases.push_back({args, flag == std::string("--help") ? "Usage:" : "quarnsql version: 1.1.3\n", ""});
  }
  for (const auto& c : cases) {
    auto run = RunQuarnsql(c.args, "pw\n");
    EXPECT_EQ(run.status, 0) << c.args[0];
    EXPECT_EQ(run.err, "") << c.args[0];
    // rfind at position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(run.out.rfind(c.outStart, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.outPart), std::string::npos) << run.out;
  }
  EXPECT_EQ(RunQuarnsql({"--help", "--version"}).out.find("version: 1.1.3"), std::string::npos);
  // None of these runs imported anything, even though the import cases named a valid schema file.
  EXPECT_TRUE(Query(kViews).empty());
}

TEST_F(CliTest, PasswordIsPromptedForWhenNotGivenOrEmpty) {
  // The import passes -W and creates people, so list has something to print.
  auto imported = RunQuarnsql(command("import", {WriteFile("s.yml", kSchema)}));
  ASSERT_EQ(imported.status, 0);
  EXPECT_EQ(imported.errLines(), (std::vector<std::string>{"creating table people"}));
  EXPECT_EQ(imported.out, "");
  const std::string port = std::to_string(Cluster().Port());
  for (const auto& args : {std::vector<std::string>{"list", "-h", Cluster().Host(), "-p", port, Cluster().User()},
                           // An empty password counts as none; a word past the user name is ignored.
                           std::vector<std::string>{"list", "-h", Cluster().Host(), "-p", port, "-W", "",
                                                    Cluster().User(), "extra"}}) {
    // Standard input holds the password line, then "rest" with no newline; the login succeeds, so
    // only the first line was taken as the password.
    auto run = RunQuarnsql(args, Cluster().Password() + "\nrest");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "people\n");
    // The prompt goes to standard error, so standard output holds only the listed table.
    EXPECT_NE(run.err.find("reading password from standard input"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Enter password:\n"), std::string::npos) << run.err;
  }
}

TEST_F(CliTest, CommandErrorsAreReportedWithTheHintAndStatusOne) {
  // A crm database with no tables is refused once the file is read, with the same hint line as
  // parser errors.
  auto run = RunQuarnsql(command("import", {WriteFile("s.yml", "schema:\n- db: crm\n")}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errLines(), (std::vector<std::string>{"Tables are required but the \"crm\" database has none.", kHint}));

  // A wrong password fails at the server; the first line carries the server's message and the hint
  // still follows.
  run = RunQuarnsql({"list", "-h", Cluster().Host(), "-p", std::to_string(Cluster().Port()), "-W", "wrong",
                     Cluster().User()});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.errLines().size(), 2u) << run.err;
  EXPECT_NE(run.errLines()[0].find("password authentication failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.errLines()[1], kHint);
  EXPECT_EQ(run.out, "");
}

// Standard streams left closed or cut short by the caller: log lines never
// reach the database connection, a log reader that leaves does not end the
// run, and a password that cannot be read is no empty password.
TEST_F(CliTest, ClosedAndAbandonedStandardStreams) {
  using testing::Stream;
  // The second table's log line comes after the connection was made.
  const std::string file = WriteFile("s.yml", kSchema +
                                                  "  - table: things\n    collection: things\n    columns:\n"
                                                  "    - Name: name\n      SqlType: varchar\n");
  // For each way of breaking standard error, the import still ends with status 0 and creates both
  // views.
  for (const Stream err : {Stream::Closed, Stream::ReaderGone}) {
    auto run = RunQuarnsql(command("import", {file}), "", {.Err = err});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Query(kViews), (testing::PgCluster::Rows{{"people"}, {"things"}}));
    // Drops both views and their _fdw foreign tables so that the second pass starts empty.
    Query("DROP VIEW people, things; DROP FOREIGN TABLE people_fdw, things_fdw;");
  }

  // With no -W and standard input closed, the prompt is shown, reading fails with "Bad file
  // descriptor", and the run fails instead of trying an empty password.
  auto noInput = RunQuarnsql({"list", "-h", Cluster().Host(), "-p", std::to_string(Cluster().Port()),
                              Cluster().User()},
                             "", {.In = Stream::Closed});
  EXPECT_EQ(noInput.status, 1);
  EXPECT_EQ(noInput.errLines(), (std::vector<std::string>{"reading password from standard input\nEnter password:",
                                                          "error reading password: Bad file descriptor", kHint}));
  EXPECT_EQ(noInput.out, "");
}

TEST_F(CliTest, HostileFilesAreRefusedBeforeAnyStatementNamingTheFile) {
  const std::string good = WriteFile("good.yml", kSchema);
  // 1 MiB of text and 2,000 aliases of it: 2 GB if expanded.
  std::string bomb = "t: &t " + std::string(size_t{1} << 20, 'x') + "\n" + kSchema +
                     "    pipeline:\n    - $match:\n        v: [*t";
  // One alias is written in "[*t" and 1999 more here, each standing for the 1 MiB anchor; the
  // limit of 67108864 bytes is 64 × 2^20, far below the 2000 × 2^20 the aliases stand for.
  for (int i = 1; i < 2000; ++i) bomb += ", *t";
  const std::string bombPath = WriteFile("bomb.yml", bomb + "]\n");

  struct Case {
    std::string path, error;
  };
  std::vector<Case> cases = {
      {bombPath, "yaml: line 1: aliases expand the document past 67108864 bytes of text in " + bombPath},
  };
  // A device that never ends: the zero device, made in the test's folder.
  const std::string zero = dir_.Path("zero");
  // Making a character device needs privilege the run may lack; in that case the device case is
  // left out and the test skips at its end.
  const bool haveDevice = mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  if (haveDevice) {
    // Reading the device never reaches end of file, so only the 64 MiB size cap can end the read.
    cases.push_back({zero, "the schema file " + zero + " is larger than 64 MiB, the most a schema file may hold"});
  }
  for (const auto& c : cases) {
    // The good file comes first, so an empty view list afterwards shows the run was refused before
    // even the good file's table was created.
    auto run = RunQuarnsql(command("import", {good, c.path}));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.errLines(), (std::vector<std::string>{c.error, kHint}));
  }
  EXPECT_TRUE(Query(kViews).empty());
  // Skipping last keeps the bomb case's checks while still marking the device case as not run.
  if (!haveDevice) GTEST_SKIP() << "cannot make a device node in " << dir_.Path();
}

TEST_F(CliTest, YamlErrorsNameTheLineAndColumnOfTheFault) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"schema:\n- db: cr\xFFm\n", "yaml: line 2, column 9: invalid leading UTF-8 octet"},
      {"schema:\n- db: crm\n  tables: [\n", "yaml: line 4, column 1: did not find expected node content while "
                                             "parsing a flow node"},
  };
  for (const auto& c : cases) {
    auto run = RunQuarnsql(command("import", {WriteFile("bad.yml", c.text)}));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.errLines(), (std::vector<std::string>{c.error, kHint}));
  }
}

TEST_F(CliTest, AFileWithoutTheSchemaKeyIsLoggedAndImportsNothing) {
  // sche4a is not the schema key, so this file is logged as having no schema and skipped, not
  // refused.
  const std::string misspelt = WriteFile("misspelt.yml", "sche4a:\n- db: crm\n");
  auto run = RunQuarnsql(
      command("import", {misspelt, WriteFile("empty.yml", "schema: []\n"), WriteFile("people.yml", kSchema)}));
  EXPECT_EQ(run.status, 0) << run.err;
  // The file with an empty schema list logs nothing and creates nothing, and the status stays 0.
  EXPECT_EQ(run.errLines(), (std::vector<std::string>{"no schema found in " + misspelt, "creating table people"}));
  EXPECT_EQ(Query(kViews), (testing::PgCluster::Rows{{"people"}}));
}

TEST_F(CliTest, SqlTypesAreReadByTheServerAsTypeNames) {
  // a to c are type names the server accepts, including modifiers and an array bound; "int NOT
  // NULL" adds a constraint, so the server's type parse fails at NOT.
  const std::string file = WriteFile(
      "types.yml", schemaOf(tableEntry("a", "timestamp(3) with time zone") + tableEntry("b", "int[3]") +
                            tableEntry("c", "numeric(10, 2)") + tableEntry("d", "int NOT NULL") + tableEntry("e")));
  auto run = RunQuarnsql(command("import", {file}));
  EXPECT_EQ(run.status, 1) << run.err;
  // Table d is logged before its type is refused, the run stops before e, and a, b and c remain
  // created.
  EXPECT_EQ(run.errLines(),
            (std::vector<std::string>{"creating table a", "creating table b", "creating table c", "creating table d",
                                      "The SQL type \"int NOT NULL\" of the \"name\" column for the \"d\" table is "
                                      "not a type name: syntax error at or near \"NOT\"",
                                      kHint}));
  EXPECT_EQ(Query(kViews), (testing::PgCluster::Rows{{"a"}, {"b"}, {"c"}}));
}

TEST_F(CliTest, ListAndDropLookAtTheSchemaThatImportCreatesIn) {
  const std::string user = Cluster().User();
  // Lists foreign tables (f) and views (v) outside the system schemas, each with its schema, so
  // the test sees which schema each import wrote to.
  const char* kForeignTables =
      "SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind IN ('f', 'v') AND n.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1";
  // Imported while schema public is the first schema of the search path...
  ASSERT_EQ(RunQuarnsql(command("import", {WriteFile("old.yml", kSchema)})).status, 0);
  // ...and again once a schema named like the user exists, which comes first.
  ASSERT_TRUE(Cluster().Exec("CREATE SCHEMA " + user + " AUTHORIZATION " + user).ok());
  const std::string newer = WriteFile("new.yml", schemaOf(tableEntry("people") + tableEntry("pets")));
  auto run = RunQuarnsql(command("import", {newer}));
  ASSERT_EQ(run.status, 0) << run.err;
  // Each import made a view and a _fdw foreign table per table, so people now exists in both
  // schemas.
  EXPECT_EQ(Query(kForeignTables), (testing::PgCluster::Rows{{"public.people"},
                                                             {"public.people_fdw"},
                                                             {user + ".people"},
                                                             {user + ".people_fdw"},
                                                             {user + ".pets"},
                                                             {user + ".pets_fdw"}}));

  run = RunQuarnsql(command("list"));
  EXPECT_EQ(run.status, 0) << run.err;
  // list shows only the user schema's tables; sorting is needed because the server chooses the
  // order.
  EXPECT_EQ(sortedLines(run.out), (std::vector<std::string>{"people", "pets"}));

  // Dropping people by name first leaves --all only pets to drop and log.
  run = RunQuarnsql(command("drop", {"people"}));
  EXPECT_EQ(run.status, 0) << run.err;
  run = RunQuarnsql(command("drop", {"--all"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.errLines(), (std::vector<std::string>{"dropping table(s) pets for user " + user}));
  // A second --all finds nothing and says so.
  run = RunQuarnsql(command("drop", {"--all"}));
  EXPECT_EQ(run.errLines(), (std::vector<std::string>{"no tables to drop for user " + user}));
  // people_fdw is gone from the user schema, so this drop fails with the server's error instead of
  // reaching the copy in public.
  run = RunQuarnsql(command("drop", {"people"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("foreign table \"people_fdw\" does not exist"), std::string::npos) << run.err;

  // Schema public kept what the earlier import made there.
  EXPECT_EQ(Query(kForeignTables), (testing::PgCluster::Rows{{"public.people"}, {"public.people_fdw"}}));
  // list prints nothing although public still holds people, so it looks only at the user schema.
  EXPECT_EQ(RunQuarnsql(command("list")).out, "");
}

TEST_F(CliTest, HostsMayBeIpv6LiteralsOrSocketFolders) {
  ASSERT_EQ(RunQuarnsql(command("import", {WriteFile("people.yml", kSchema)})).status, 0);
  // The socket directory is always tried; the IPv6 forms, bare and in brackets, are tried only
  // when the cluster has an IPv6 host.
  std::vector<std::string> hosts = {Cluster().SocketDir()};
  if (!Cluster().Ipv6Host().empty()) {
    hosts.push_back(Cluster().Ipv6Host());
    hosts.push_back("[" + Cluster().Ipv6Host() + "]");
  }
  for (const auto& host : hosts) {
    auto run = RunQuarnsql({"list", "-h", host, "-p", std::to_string(Cluster().Port()), "-W", Cluster().Password(),
                            Cluster().User()});
    EXPECT_EQ(run.status, 0) << host << ": " << run.err;
    EXPECT_EQ(run.out, "people\n") << host;
  }
  // Skipping after the loop keeps the socket-directory check counted.
  if (Cluster().Ipv6Host().empty()) GTEST_SKIP() << "the machine has no IPv6 loopback address";
}

}  // namespace
}  // namespace qtools::quarnsql
