// Tests of the quarnsql program as a user runs it: parser errors with the
// hint line and exit status, help and version that run no command, the
// password prompt, and a failing command.
#include <gtest/gtest.h>

#include "quarnsql/test_support.h"

namespace qtools::quarnsql {
namespace {

using testsupport::Cluster;
using testsupport::Query;
using testsupport::RunQuarnsql;

const std::string kHint = "try 'quarnsql --help' for more information";

const char* kViews = "SELECT table_name FROM information_schema.views WHERE table_schema = 'public' ORDER BY 1";

const std::string kSchema =
    "schema:\n- db: crm\n  tables:\n  - table: people\n    collection: people\n    columns:\n"
    "    - Name: name\n      SqlType: varchar\n";

class CliTest : public testsupport::ServerTest {
 protected:
  // `word`, the test role's connection options and password, its name, then `rest`.
  static std::vector<std::string> command(const std::string& word, const std::vector<std::string>& rest = {}) {
    std::vector<std::string> args = {word, "-h", Cluster().Host(), "-p", std::to_string(Cluster().Port()),
                                     "-W", Cluster().Password(), Cluster().User()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
};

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
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.errLines(), (std::vector<std::string>{c.error, kHint}));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CliTest, HelpAndVersionPrintTheirTextAndRunNoCommand) {
  const std::vector<std::string> fullImport = command("import", {WriteFile("s.yml", kSchema)});

  struct Case {
    std::vector<std::string> args;
    std::string outStart;  // the beginning of standard output
    std::string outPart;   // a part of standard output
  };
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
    args.insert(args.begin() + 1, flag);
    cases.push_back({args, flag == std::string("--help") ? "Usage:" : "quarnsql version: 1.1.3\n", ""});
  }
  for (const auto& c : cases) {
    auto run = RunQuarnsql(c.args, "pw\n");
    EXPECT_EQ(run.status, 0) << c.args[0];
    EXPECT_EQ(run.err, "") << c.args[0];
    EXPECT_EQ(run.out.rfind(c.outStart, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.outPart), std::string::npos) << run.out;
  }
  EXPECT_EQ(RunQuarnsql({"--help", "--version"}).out.find("version: 1.1.3"), std::string::npos);
  EXPECT_TRUE(Query(kViews).empty());
}

TEST_F(CliTest, PasswordIsPromptedForWhenNotGivenOrEmpty) {
  auto imported = RunQuarnsql(command("import", {WriteFile("s.yml", kSchema)}));
  ASSERT_EQ(imported.status, 0);
  EXPECT_EQ(imported.errLines(), (std::vector<std::string>{"creating table people"}));
  EXPECT_EQ(imported.out, "");
  const std::string port = std::to_string(Cluster().Port());
  for (const auto& args : {std::vector<std::string>{"list", "-h", Cluster().Host(), "-p", port, Cluster().User()},
                           // An empty password counts as none; a word past the user name is ignored.
                           std::vector<std::string>{"list", "-h", Cluster().Host(), "-p", port, "-W", "",
                                                    Cluster().User(), "extra"}}) {
    auto run = RunQuarnsql(args, Cluster().Password() + "\nrest");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "people\n");
    EXPECT_NE(run.err.find("reading password from standard input"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Enter password:\n"), std::string::npos) << run.err;
  }
}

TEST_F(CliTest, CommandErrorsAreReportedWithTheHintAndStatusOne) {
  auto run = RunQuarnsql(command("import", {WriteFile("s.yml", "schema:\n- db: crm\n")}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errLines(), (std::vector<std::string>{"Tables are required but the \"crm\" database has none.", kHint}));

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
  for (const Stream err : {Stream::Closed, Stream::ReaderGone}) {
    auto run = RunQuarnsql(command("import", {file}), "", {.Err = err});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Query(kViews), (testing::PgCluster::Rows{{"people"}, {"things"}}));
    Query("DROP VIEW people, things; DROP FOREIGN TABLE people_fdw, things_fdw;");
  }

  auto noInput = RunQuarnsql({"list", "-h", Cluster().Host(), "-p", std::to_string(Cluster().Port()),
                              Cluster().User()},
                             "", {.In = Stream::Closed});
  EXPECT_EQ(noInput.status, 1);
  EXPECT_EQ(noInput.errLines(), (std::vector<std::string>{"reading password from standard input\nEnter password:",
                                                          "error reading password: Bad file descriptor", kHint}));
  EXPECT_EQ(noInput.out, "");
}

}  // namespace
}  // namespace qtools::quarnsql
