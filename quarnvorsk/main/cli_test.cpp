// quarnvorsk run as a user runs it, against the stand-in server executable:
// exit statuses, log lines, the help text and the schema files it writes,
// and TLS connections with certificates made at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "testing/net/net.h"
#include "testing/process/process.h"
#include "testing/quarnd/datafile.h"
#include "testing/quarnd/server.h"
#include "testing/quarnd/standin_process.h"
#include "testing/tls/certs.h"
#include "testing/tmpdir/tmpdir.h"

namespace {

namespace fs = std::filesystem;
using qtools::testing::BackgroundProcess;
using qtools::testing::ClosedPort;
using qtools::testing::ProcessRun;
using qtools::testing::RunProgram;
using qtools::testing::StandardStreams;
using qtools::testing::Stream;
using qtools::testing::Fault;
using qtools::testing::FaultKind;
using qtools::testing::ParseDataFile;
using qtools::testing::QuarndServer;
using QuarndOptions = qtools::testing::Options;
using qtools::testing::StandinProcess;
using qtools::testing::TempDir;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

//! A stand-in server executable serving a data file, its $sample draws fixed.
class Standin : public StandinProcess {
 public:
  Standin(const fs::path& dir, const std::string& data, std::vector<std::string> extraArgs = {})
      : StandinProcess(QUARND_STANDIN, dir, data, withSeed(std::move(extraArgs))) {}

 private:
  static std::vector<std::string> withSeed(std::vector<std::string> args) {
    args.insert(args.begin(), {"--seed", "7"});
    return args;
  }
};

class QuarnvorskCli : public ::testing::Test {
 protected:
  ProcessRun run(const std::vector<std::string>& args, StandardStreams streams = {}) {
    return RunProgram(QUARNVORSK, args, "", streams);
  }
  // A run against `server` with --host and --port in front of `args`.
  ProcessRun runAgainst(const Standin& server, std::vector<std::string> args, StandardStreams streams = {}) {
    EXPECT_FALSE(server.Port().empty()) << "the stand-in server did not start";
    args.insert(args.begin(), {"--host", "127.0.0.1", "--port", server.Port()});
    return run(args, streams);
  }

  TempDir dir_{"quarnvorsk-cli"};
};

const char* kPeople = R"(
databases:
  test:
    people:
      documents:
        - {_id: !oid 5f0c6a1e2b3c4d5e6f708192, name: Ann, tags: [a, b]}
        - {_id: !oid 5f0c6a1e2b3c4d5e6f708193, name: Bob, tags: [c]}
    system.indexes:
      documents: [{name: x}]
)";

// What quarnvorsk writes for kPeople: the people example's schema file.
const std::string kPeopleSchema = readFile(PEOPLE_SCHEMA_FILE);

TEST_F(QuarnvorskCli, CommandLineErrorsAndTheirStatuses) {
  const std::string hint = "try 'quarnvorsk --help' for more information";
  struct Case {
    std::vector<std::string> args;
    int status;
    Lines errLines;
  } cases[] = {
      {{}, 1, {"Failed: cannot export a schema without a specified database"}},
      {{"-c", "people"}, 1, {"Failed: cannot export a schema without a specified database"}},
      {{"-d", "test", "extra"}, 3, {"positional arguments not allowed: [extra]", hint}},
      {{"--help", "extra"}, 3, {"positional arguments not allowed: [extra]", hint}},
      {{"--verbose", "2", "-d", "test"}, 3, {"positional arguments not allowed: [2]", hint}},
      {{"--quiet", "--bogus"}, 3, {"error parsing command line options: unknown option \"bogus\"", hint}},
      {{"--verbose=x"}, 255, {"Invalid verbosity value given"}},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.errLines(), c.errLines) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(QuarnvorskCli, HelpAndVersion) {
  const auto help = run({"--help", "--version"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, readFile(HELP_GOLDEN));

  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  // Empty unless the build recorded a revision: "git version: " ends the line.
  EXPECT_EQ(version.out, "quarnvorsk version: 1.1.3\ngit version: " RECORDED_REVISION "\n");
}

TEST_F(QuarnvorskCli, WritesTheSchemaToStandardOutputWithProgressLines) {
  Standin server(dir_.Path(), kPeople);
  for (const auto& out : {Lines{}, Lines{"-o", "-"}}) {
    Lines args = {"-d", "test", "-v"};
    args.insert(args.end(), out.begin(), out.end());
    const auto r = runAgainst(server, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kPeopleSchema);
    EXPECT_EQ(r.errLines(), (Lines{"Exporting schema for database \"test\".",
                                   "Exporting tables for \"test.people\".",
                                   "Adding table \"people\".",
                                   "Adding table \"people_tags\".",
                                   "Skipping system collection \"system.indexes\"."}));
  }
}

TEST_F(QuarnvorskCli, MostVerboseLogsEverySampleBeforeFoldingIt) {
  Standin server(dir_.Path(), kPeople);
  const auto r = runAgainst(server, {"-d", "test", "-c", "people", "-vvv"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = r.errLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Exporting tables for \"test.people\".");
  EXPECT_TRUE(lines[1].starts_with("Including sample: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Including sample: ")) << lines[2];
  EXPECT_EQ(lines[3], "Adding table \"people\".");
}

// A set name before the slash of --host admits only members of that set; a
// host without one is reached directly.
TEST_F(QuarnvorskCli, HostOptionNamesTheReplicaSet) {
  Standin server(dir_.Path(), kPeople, {"--role", "primary", "--set-name", "rs0"});
  const std::string member = "127.0.0.1:" + server.Port();
  for (const std::string& host : {"rs0/" + member, member}) {
    const auto r = run({"--host", host, "-d", "test", "-c", "people"});
    EXPECT_EQ(r.status, 0) << host << ": " << r.err;
    EXPECT_NE(r.out.find("  - table: people\n"), std::string::npos) << host << ": " << r.out;
  }
  const auto otherSet = run({"--host", "rs1/" + member, "-d", "test"});
  EXPECT_EQ(otherSet.status, 1);
  EXPECT_EQ(otherSet.errLines(),
            Lines{"Failed: can't create session: error connecting to db server: no reachable servers"});
}

TEST_F(QuarnvorskCli, OrderEmptinessAndSystemCollections) {
  Standin server(dir_.Path(), R"(
databases:
  test:
    B: {documents: [{x: 1}]}
    a: {documents: [{x: 1}]}
    _x: {documents: [{x: 1}]}
    empty: {documents: []}
  nothing: {}
)");
  const auto ordered = runAgainst(server, {"-d", "test", "-v"});
  EXPECT_EQ(ordered.status, 0) << ordered.err;
  Lines exported;
  for (const auto& l : ordered.errLines()) {
    if (l.starts_with("Exporting tables")) exported.push_back(l);
  }
  EXPECT_EQ(exported, (Lines{"Exporting tables for \"test.B\".", "Exporting tables for \"test._x\".",
                             "Exporting tables for \"test.a\".", "Exporting tables for \"test.empty\"."}));
  EXPECT_EQ(ordered.out.find("table: empty"), std::string::npos);  // an empty collection gives no table

  const std::string noTables = "schema:\n- db: %s\n  tables: []\n";
  for (const auto& [args, db] : {std::pair{Lines{"-d", "nothing"}, "nothing"},
                                 std::pair{Lines{"-d", "test", "-c", "system.users"}, "test"}}) {
    const auto r = runAgainst(server, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "schema:\n- db: " + std::string(db) + "\n  tables: []\n");
  }
}

TEST_F(QuarnvorskCli, CustomFilterColumnGoesToEveryTableWithoutSuchAField) {
  Standin server(dir_.Path(), R"(
databases:
  test:
    people: {documents: [{name: Ann, tags: [a]}]}
    things: {documents: [{name: pen, filter: 3}]}
)");
  const auto r = runAgainst(server, {"-d", "test", "-f", "filter"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string filterColumn =
      "    - Name: filter\n      QuarnType: quarn.Filter\n      SqlName: filter\n      SqlType: varchar\n";
  // people and people_tags get one, last among their columns; things keeps its own field.
  size_t count = 0;
  for (size_t at = r.out.find(filterColumn); at != std::string::npos; at = r.out.find(filterColumn, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << r.out;
  EXPECT_NE(r.out.find("      QuarnType: int\n      SqlName: filter\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    - Name: tags_idx\n      QuarnType: int\n      SqlName: tags_idx\n      SqlType: numeric\n" +
                       filterColumn),
            std::string::npos)
      << r.out;
}

TEST_F(QuarnvorskCli, OutputFileIsWrittenIntoMissingFoldersAndKeptOnFailure) {
  Standin server(dir_.Path(), kPeople);
  const fs::path target = dir_.Path("a/b/out.yaml");
  const auto written = runAgainst(server, {"-d", "test", "-o", target.string()});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(readFile(target), kPeopleSchema);

  // A failing run (a collection whose table name clashes) leaves the file as it was.
  Standin clashing(dir_.Path(), R"(
databases:
  test:
    a: {documents: [{b: [1, 2]}]}
    a_b: {documents: [{x: 1}]}
)");
  const auto failed = runAgainst(clashing, {"-d", "test", "-o", target.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.errLines(), Lines{"Failed: A table with the name a_b already exists."});
  EXPECT_EQ(readFile(target), kPeopleSchema);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path("a/b")), fs::directory_iterator()), 1);
}

// A whole export of a database with nested documents, arrays of every
// shape, type conflicts, every element type and geo indexes writes the
// recorded schema file and log lines byte for byte, whatever the batch size
// (so however many batches are asked for ahead) and the order of the sample.
TEST_F(QuarnvorskCli, AWholeExportGivesTheRecordedSchemaAndLogLines) {
  const std::string data = readFile(RICH_DATA_FILE);
  const std::string schema = readFile(RICH_SCHEMA_FILE);
  Lines log;
  std::istringstream logText(readFile(RICH_LOG_FILE));
  for (std::string line; std::getline(logText, line);) log.push_back(line);
  ASSERT_FALSE(schema.empty());
  ASSERT_FALSE(log.empty());

  for (const char* batchSize : {"1", "2", "101"}) {
    Standin server(dir_.Path(), data, {"--batch-size", batchSize});
    const fs::path target = dir_.Path("rich.yaml");
    const auto toFile = runAgainst(server, {"-d", "shop", "-v", "-f", "tenant", "-o", target.string()});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(readFile(target), schema) << "batch size " << batchSize;
    EXPECT_EQ(toFile.errLines(), log) << "batch size " << batchSize;

    const auto toStdout = runAgainst(server, {"-d", "shop", "-f", "tenant"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, schema) << "batch size " << batchSize;
  }
}

// At verbosity 3 the same export also logs every sampled document, each
// collection's in the order the seeded server drew them: the collections are
// sampled several at once, yet their samples, lines and tables are those of
// the recorded run that sampled one collection after the other.
TEST_F(QuarnvorskCli, AWholeExportAtVerbosityThreeGivesTheRecordedSampleLines) {
  const std::string data = readFile(RICH_DATA_FILE);
  const std::string schema = readFile(RICH_SCHEMA_FILE);
  // Read whole: a sampled string's line feeds stay inside its log line.
  const std::string log = readFile(RICH_TRACE_FILE);
  ASSERT_FALSE(log.empty());

  for (const char* batchSize : {"1", "101"}) {
    Standin server(dir_.Path(), data, {"--batch-size", batchSize});
    const fs::path target = dir_.Path("rich.yaml");
    const auto r = runAgainst(server, {"-d", "shop", "-vvv", "-f", "tenant", "-o", target.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(target), schema) << "batch size " << batchSize;
    std::string logged;
    for (const auto& line : r.errLines()) logged += line + "\n";
    EXPECT_EQ(logged, log) << "batch size " << batchSize;
  }
}

TEST_F(QuarnvorskCli, FailuresEndTheRunWithStatusOne) {
  Standin noSample(dir_.Path(), kPeople, {"--no-sample"});
  const auto refused = runAgainst(noSample, {"-d", "test"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errLines(), Lines{"Failed: Unrecognized pipeline stage name: '$sample'"});
  EXPECT_EQ(refused.out, "");

  Standin server(dir_.Path(), kPeople);
  fs::create_directory(dir_.Path("folder"));
  const auto onDirectory = runAgainst(server, {"-d", "test", "-o", dir_.Path("folder"), "-v"});
  EXPECT_EQ(onDirectory.status, 1);
  EXPECT_EQ(onDirectory.errLines(), Lines{"Failed: open " + dir_.Path("folder") + ": is a directory"});

  ClosedPort closed;  // nothing listens on it
  std::ofstream(dir_.Path("kept.yaml")) << "earlier\n";
  const Lines args = {"--host", "127.0.0.1", "--port", std::to_string(closed.Port()), "-d", "test",
                      "-o", dir_.Path("kept.yaml")};
  const auto unreachable = run(args);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.errLines(),
            Lines{"Failed: can't create session: error connecting to db server: no reachable servers"});
  EXPECT_EQ(readFile(dir_.Path("kept.yaml")), "earlier\n");

  // With -v the reason comes first.
  const std::string port = std::to_string(closed.Port());
  Lines verboseArgs = args;
  verboseArgs.push_back("-v");
  const auto told = run(verboseArgs);
  EXPECT_EQ(told.status, 1);
  EXPECT_EQ(told.errLines(),
            (Lines{"Server 127.0.0.1:" + port + " could not be reached: dial tcp 127.0.0.1:" + port +
                       ": Connection refused",
                   "Failed: can't create session: error connecting to db server: no reachable servers"}));

  Lines quietArgs = args;
  quietArgs.push_back("--quiet");
  const auto quiet = run(quietArgs);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "");
}

// Standard streams left closed or cut short by the caller: no socket takes
// their place, a schema that cannot reach standard output fails the run, and
// a log reader that leaves does not end it.
TEST_F(QuarnvorskCli, ClosedAndAbandonedStandardStreams) {
  Standin server(dir_.Path(), kPeople);
  const auto noOutput = runAgainst(server, {"-d", "test"}, {.Out = Stream::Closed});
  EXPECT_EQ(noOutput.status, 1);
  EXPECT_EQ(noOutput.errLines(), Lines{"Failed: write standard output: bad file descriptor"});

  for (const Stream err : {Stream::Closed, Stream::ReaderGone}) {
    const auto r = runAgainst(server, {"-d", "test", "-vvv"}, {.Err = err});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPeopleSchema);
  }

  // No password can be read: the run ends before it logs in with none.
  const auto noInput = runAgainst(server, {"-d", "test", "-u", "ann"}, {.In = Stream::Closed});
  EXPECT_EQ(noInput.status, 1);
  EXPECT_EQ(noInput.errLines(), (Lines{"reading password from standard input\nEnter password:",
                                       "Failed: error reading password: Bad file descriptor"}));
  EXPECT_EQ(noInput.out, "");
}

// Names and documents can hold characters that print as nothing or steer the
// terminal: %q escapes what is not printable, and every log line escapes
// control characters.
TEST_F(QuarnvorskCli, LogLinesShowHiddenAndControlCharactersEscaped) {
  Standin server(dir_.Path(), R"(
databases:
  test:
    "zero\u200Bwidth\u00A0space": {documents: [{name: "\e[2J\e]0;title\a"}]}
)");
  const auto r = runAgainst(server, {"-d", "test", "-vvv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.errLines(), (Lines{R"(Exporting schema for database "test".)",
                                 R"(Exporting tables for "test.zero\u200bwidth\u00a0space".)",
                                 R"(Including sample: {name:\x1b[2J\x1b]0;title\a})",
                                 R"(Adding table "zero\u200bwidth\u00a0space".)"}));
}

// The names in a folder, to see that no temporary file stays behind.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Symbolic links are followed to the file they name, which is written (or
// made) there; the links stay links.
TEST_F(QuarnvorskCli, OutputThroughSymbolicLinksReachesTheFileTheyName) {
  Standin server(dir_.Path(), kPeople);
  fs::create_directory(dir_.Path("real"));
  std::ofstream(dir_.Path("real/target.yaml")) << "earlier\n";
  ::chmod(dir_.Path("real/target.yaml").c_str(), 0640);
  fs::create_symlink("real/target.yaml", dir_.Path("second"));  // a chain of relative links
  fs::create_symlink("second", dir_.Path("first"));
  fs::create_symlink("real/new.yaml", dir_.Path("dangling"));

  for (const auto* link : {"first", "dangling"}) {
    const auto r = runAgainst(server, {"-d", "test", "-o", dir_.Path(link)});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(readFile(dir_.Path("real/target.yaml")), kPeopleSchema);
  EXPECT_EQ(statOf(dir_.Path("real/target.yaml")).st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(dir_.Path("real/new.yaml")), kPeopleSchema);
  for (const auto* link : {"first", "second", "dangling"}) EXPECT_TRUE(fs::is_symlink(dir_.Path(link))) << link;
  EXPECT_EQ(namesIn(dir_.Path("real")), (std::set<std::string>{"new.yaml", "target.yaml"}));
}

// An existing file keeps what it had besides its text: its other names, its
// mode and owner; a name too long to add a suffix to is written all the same.
TEST_F(QuarnvorskCli, OutputFileKeepsItsLinksModeAndOwner) {
  Standin server(dir_.Path(), kPeople);
  std::ofstream(dir_.Path("linked.yaml")) << "earlier\n";
  fs::create_hard_link(dir_.Path("linked.yaml"), dir_.Path("other-name.yaml"));
  std::ofstream(dir_.Path("private.yaml")) << "earlier\n";
  ::chmod(dir_.Path("private.yaml").c_str(), 0600);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir_.Path("private.yaml").c_str(), 4321, 4321), 0);
  }
  const std::string longName(250, 'n');
  std::ofstream(dir_.Path(longName)) << "earlier\n";
  const auto before = namesIn(dir_.Path());

  for (const std::string name : {"linked.yaml", "private.yaml", longName.c_str()}) {
    const auto r = runAgainst(server, {"-d", "test", "-o", dir_.Path(name)});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(readFile(dir_.Path(name)), kPeopleSchema) << name;
  }
  EXPECT_TRUE(fs::equivalent(dir_.Path("linked.yaml"), dir_.Path("other-name.yaml")));
  EXPECT_EQ(readFile(dir_.Path("other-name.yaml")), kPeopleSchema);
  const struct stat st = statOf(dir_.Path("private.yaml"));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(4321u, 4321u));
  }
  EXPECT_EQ(namesIn(dir_.Path()), before);
}

// Devices and FIFOs are written in place: the FIFO's reader gets the schema,
// and a device node stays a device node.
TEST_F(QuarnvorskCli, OutputToAFifoOrADeviceIsWrittenInPlace) {
  Standin server(dir_.Path(), kPeople);
  const fs::path fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("fifo", dir_.Path("to-fifo"));
  // Held open on both sides, so that neither the reader nor the run waits
  // for the other to open it, and the reader sees the end of the text once
  // the run has ended and this is closed.
  const int held = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  std::string received;
  std::thread reader([&] { received = readFile(fifo); });
  const auto toFifo = runAgainst(server, {"-d", "test", "-o", dir_.Path("to-fifo")});
  EXPECT_EQ(toFifo.status, 0) << toFifo.err;
  ::close(held);
  reader.join();
  EXPECT_EQ(received, kPeopleSchema);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A null device of our own, never the system's.
  const fs::path device = dir_.Path("null");
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod refused: " << errno;
  const int probe = ::open(device.c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened here (nodev)";
  ::close(probe);
  const auto toDevice = runAgainst(server, {"-d", "test", "-o", device.string()});
  EXPECT_EQ(toDevice.status, 0) << toDevice.err;
  const struct stat st = statOf(device);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(namesIn(dir_.Path()), (std::set<std::string>{"data.yaml", "fifo", "null", "to-fifo"}));
}

// --out naming one of the program's descriptors, directly or through links
// in the test's folder, writes the schema to that descriptor as -o - writes
// standard output: into a pipe, and behind what a shell's appending
// redirection already holds and wrote before the run.
TEST_F(QuarnvorskCli, OutputNamingADescriptorIsWrittenThroughIt) {
  Standin server(dir_.Path(), kPeople);
  fs::create_symlink("/dev/stdout", dir_.Path("to-stdout"));
  fs::create_symlink("/proc/self/fd/1", dir_.Path("to-fd-1"));
  for (const std::string& out :
       {std::string("/dev/stdout"), std::string("/dev/fd/1"), dir_.Path("to-stdout"), dir_.Path("to-fd-1")}) {
    const auto r = runAgainst(server, {"-d", "test", "-o", out});
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    EXPECT_EQ(r.out, kPeopleSchema) << out;
  }
  const auto toStderr = runAgainst(server, {"-d", "test", "-o", "/dev/stderr"});
  EXPECT_EQ(toStderr.status, 0);
  EXPECT_EQ(toStderr.err, kPeopleSchema);
  EXPECT_EQ(toStderr.out, "");

  const fs::path log = dir_.Path("log.txt");
  struct Case {
    std::string redirection, out;  // the shell's lines go where the schema goes
  } cases[] = {{">>\"$LOG\"", "/dev/stdout"}, {"3>>\"$LOG\" >&3", "/dev/fd/3"}};
  for (const auto& c : cases) {
    std::ofstream(log) << "earlier\n";
    const std::string script = "{ echo HEAD; \"$@\"; echo FOOT; } " + c.redirection;
    const auto r = RunProgram("/bin/sh",
                              {"-c", script, "sh", QUARNVORSK, "--host", "127.0.0.1", "--port", server.Port(), "-d",
                               "test", "-o", c.out},
                              "", {}, {"LOG=" + log.string()});
    EXPECT_EQ(r.status, 0) << c.out << ": " << r.err;
    EXPECT_EQ(readFile(log), "earlier\nHEAD\n" + kPeopleSchema + "FOOT\n") << c.out;
  }
  EXPECT_EQ(namesIn(dir_.Path()), (std::set<std::string>{"data.yaml", "log.txt", "to-fd-1", "to-stdout"}));
}

// A descriptor that is not open fails the run before the server is asked;
// one that cannot take the text fails it at the end, named as the user
// named it.
TEST_F(QuarnvorskCli, OutputNamingAnUnusableDescriptorFailsTheRun) {
  ClosedPort closed;  // reached only if the descriptor were wrongly accepted
  const auto notOpen = run({"--port", std::to_string(closed.Port()), "-d", "test", "-o", "/dev/fd/99"});
  EXPECT_EQ(notOpen.status, 1);
  EXPECT_EQ(notOpen.errLines(), Lines{"Failed: open /dev/fd/99: bad file descriptor"});

  Standin server(dir_.Path(), kPeople);
  struct Case {
    Stream out;
    std::string failure;
  } cases[] = {
      {Stream::Closed, "Failed: write /dev/stdout: bad file descriptor"},
      {Stream::ReaderGone, "Failed: write /dev/stdout: broken pipe"},
  };
  for (const auto& c : cases) {
    const auto r = runAgainst(server, {"-d", "test", "-o", "/dev/stdout"}, {.Out = c.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errLines(), Lines{c.failure});
  }
}

// A user who may write a file but not its folder, or whose new file could
// not get the file's owner, has the file rewritten in place.
TEST_F(QuarnvorskCli, OutputThatCannotBeReplacedIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run quarnvorsk as another user";
  Standin server(dir_.Path(), kPeople);
  ::chmod(dir_.Path().c_str(), 0755);
  struct Case {
    std::string folder;
    mode_t folderMode;
  } cases[] = {{"locked", 0555}, {"shared", 0777}};
  for (const auto& c : cases) {
    const fs::path file = dir_.Path(c.folder + "/out.yaml");
    fs::create_directory(dir_.Path(c.folder));
    std::ofstream(file) << "earlier\n";
    ::chmod(file.c_str(), 0666);
    ::chmod(dir_.Path(c.folder).c_str(), c.folderMode);
    const auto r = RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QUARNVORSK,
                                                   "--host", "127.0.0.1", "--port", server.Port(), "-d", "test", "-o",
                                                   file.string()});
    EXPECT_EQ(r.status, 0) << c.folder << ": " << r.err;
    EXPECT_EQ(readFile(file), kPeopleSchema) << c.folder;
    EXPECT_EQ(statOf(file).st_uid, 0u) << c.folder;
    EXPECT_EQ(namesIn(dir_.Path(c.folder)), std::set<std::string>{"out.yaml"}) << c.folder;
  }
}

// How many aggregate commands, the sampling, `server` has received.
size_t sampled(const QuarndServer& server) {
  size_t n = 0;
  for (const auto& c : server.ReceivedCommands()) n += !c.Command.empty() && c.Command.front().Name == "aggregate";
  return n;
}

// A run ended by SIGINT, SIGTERM or SIGHUP while it waits for the server
// removes its temporary file, leaves the earlier file as it was, and still
// ends by that signal.
TEST_F(QuarnvorskCli, EndingSignalsRemoveTheTemporaryFile) {
  auto data = ParseDataFile(kPeople);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  QuarndOptions options;
  options.Data = data->Data;
  options.InitialFault = {.Kind = FaultKind::Stall, .Command = "aggregate"};
  QuarndServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());

  const fs::path target = dir_.Path("out.yaml");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::ofstream(target) << "earlier\n";
    const size_t stalledBefore = sampled(server);
    BackgroundProcess run(QUARNVORSK, {"--host", server.Address(), "-d", "test", "-o", target.string()});
    // Once the sample is asked for, the output has long been opened.
    for (int i = 0; i < 3000 && sampled(server) == stalledBefore; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(sampled(server), stalledBefore) << "the run never reached the sample";
    EXPECT_EQ(namesIn(dir_.Path()).size(), 2u);  // the file and its temporary one
    EXPECT_EQ(run.Stop(signal), signal);
    EXPECT_EQ(namesIn(dir_.Path()), std::set<std::string>{"out.yaml"}) << strsignal(signal);
    EXPECT_EQ(readFile(target), "earlier\n");
  }
}

// The output's folder is held for the run: moved while the run waits for
// the server, it is still where the temporary file is removed from, whether
// a signal ends the run or the server goes away. A failed run also removes
// the folders it made for its file.
TEST_F(QuarnvorskCli, AFailedRunLeavesNothingBehindInAMovedFolderOrOneItMade) {
  auto data = ParseDataFile(kPeople);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  for (const bool serverGoes : {false, true}) {
    const std::string label = serverGoes ? "server gone" : "SIGTERM";
    QuarndOptions options;
    options.Data = data->Data;
    options.InitialFault = {.Kind = FaultKind::Stall, .Command = "aggregate"};
    QuarndServer server(std::move(options));
    ASSERT_TRUE(server.Start().ok());
    fs::remove_all(dir_.Path("moved"));
    fs::create_directory(dir_.Path("sub"));
    std::ofstream(dir_.Path("sub/out.yaml")) << "earlier\n";

    BackgroundProcess run(QUARNVORSK, {"--host", server.Address(), "-d", "test", "-o", dir_.Path("sub/out.yaml")});
    for (int i = 0; i < 3000 && sampled(server) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(sampled(server), 0u) << "the run never reached the sample";
    fs::rename(dir_.Path("sub"), dir_.Path("moved"));
    if (serverGoes) {
      server.Stop();
      EXPECT_EQ(run.Stop(0), 0) << label;  // signal 0 sends nothing: waits for the run to fail
    } else {
      EXPECT_EQ(run.Stop(SIGTERM), SIGTERM);
    }
    EXPECT_EQ(namesIn(dir_.Path("moved")), std::set<std::string>{"out.yaml"}) << label;
    EXPECT_EQ(readFile(dir_.Path("moved/out.yaml")), "earlier\n") << label;
  }

  Standin noSample(dir_.Path(), kPeople, {"--no-sample"});
  const auto failed = runAgainst(noSample, {"-d", "test", "-o", dir_.Path("new/deeper/out.yaml")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(fs::exists(dir_.Path("new")));
}

// ---- stalled and hostile servers ---------------------------------------------------------

// A stand-in server in this process, for faults its executable has no option for.
std::unique_ptr<QuarndServer> startInProcess(const char* data, QuarndOptions options) {
  auto parsed = ParseDataFile(data);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  if (parsed.ok()) {
    options.Data = parsed->Data;
    options.Users = parsed->Users;
  }
  auto server = std::make_unique<QuarndServer>(std::move(options));
  auto st = server->Start();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return server;
}

size_t countCommands(const QuarndServer& server, const std::string& name) {
  size_t n = 0;
  for (const auto& c : server.ReceivedCommands()) n += !c.Command.empty() && c.Command.front().Name == name;
  return n;
}

// However many documents the server goes on sending, the sample ends at its
// size, the cursor is killed and the run goes on with what it holds.
TEST_F(QuarnvorskCli, ACursorThatNeverEndsIsReadUpToTheSampleSize) {
  QuarndOptions options;
  options.BatchSize = 10;
  options.InitialFault = {.Kind = FaultKind::EndlessCursor, .Command = "getMore"};
  auto server = startInProcess(R"(
databases:
  test:
    items: {documents: [{n: 1}, {n: 2}, {n: 3}, {n: 4}, {n: 5}, {n: 6}, {n: 7}, {n: 8}, {n: 9}, {n: 10}, {n: 11}]}
)",
                               std::move(options));
  const auto r = run({"--host", server->Address(), "-d", "test", "-vvv"});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const auto lines = r.errLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Including sample: "); }),
            1000);
  EXPECT_NE(r.out.find("  - table: items\n"), std::string::npos) << r.out;
  // 10 in the first batch, 990 after it, and one more asked for ahead while
  // the last batch was read.
  EXPECT_EQ(countCommands(*server, "getMore"), 100u);
  EXPECT_EQ(countCommands(*server, "killCursors"), 1u);
  EXPECT_EQ(server->OpenCursors(), 0u);
}

// A server that stops sending in the middle of a reply ends the run once
// nothing has come for 30 seconds, although the export has no socket time-out.
TEST_F(QuarnvorskCli, AReplyThatStopsHalfwayFailsTheRun) {
  QuarndOptions options;
  options.InitialFault = {.Kind = FaultKind::ShortReply, .Command = "aggregate"};
  auto server = startInProcess(kPeople, std::move(options));
  const auto r = run({"--host", server->Address(), "-d", "test", "-o", dir_.Path("out.yaml")});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_TRUE(r.errLines()[0].starts_with("Failed: reply from " + server->Address() +
                                          " stalled: nothing more arrived for 30s after "))
      << r.err;
  EXPECT_FALSE(fs::exists(dir_.Path("out.yaml")));
}

// A sanitized program's peak memory is mostly the sanitizer's own (shadow
// memory, freed blocks held in quarantine), so the memory bound is checked
// in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryIsTheProgramsOwn = false;
#else
constexpr bool kPeakMemoryIsTheProgramsOwn = true;
#endif

//! One run against a hostile stand-in in this process, which fails.
struct HostileCase {
  std::string description;
  const char* data;       // the stand-in's data file
  QuarndOptions server;   // its faults and settings; the data is added to them
  std::string message;    // a part of the last log line
};

// The stand-in's options with `faults` (the first, then the others beside
// it) and `batchSize` documents or entries per batch.
QuarndOptions withFaults(std::vector<Fault> faults, int32_t batchSize = 101) {
  QuarndOptions options;
  options.BatchSize = batchSize;
  options.InitialFault = faults.front();
  options.MoreFaults.assign(faults.begin() + 1, faults.end());
  return options;
}

// Each hostile server ends the run as the row says, and no run goes past
// 300 MB of memory on the way, by the kernel's count of its peak: listings
// that never end stop at their bounds (1,000,000 collections; 64 MiB of
// replies of long index names), and a failing collection ends the run with
// its own error whether a collection before or after it waits on a request
// that the server never answers.
TEST_F(QuarnvorskCli, HostileServersEndTheRunWithinBoundedMemory) {
  const char* twoCollections = R"(
databases:
  test:
    a: {documents: [{n: 1}, {n: 2}, {n: 3}]}
    b: {documents: [{n: 1}, {n: 2}, {n: 3}]}
)";
  auto stall = [](const char* coll) { return Fault{.Kind = FaultKind::Stall, .Command = "getMore", .Collection = coll}; };
  auto refuse = [](const char* coll) {
    return Fault{.Kind = FaultKind::CommandError, .Command = "getMore", .ErrorMessage = coll + std::string(" refused"),
                 .Collection = coll};
  };
  const HostileCase cases[] = {
      // Batches of 10,000 bring the million entries in a hundred replies.
      {"endless listCollections",
       kPeople,
       withFaults({{.Kind = FaultKind::EndlessListing, .Command = "listCollections"}}, 10000),
       "Failed: Can't get the collection names for test,  session: listCollections returned more than 1000000 "
       "collections"},
      {"endless listIndexes of long names",
       kPeople,
       withFaults({{.Kind = FaultKind::EndlessListing, .Command = "listIndexes", .NameLength = 1000}}, 1000),
       "Failed: listIndexes of test.people returned more than 67108864 bytes"},
      {"a failure after a collection whose getMore stalls",
       twoCollections,
       withFaults({stall("a"), refuse("b")}, 1),
       "Failed: b refused"},
      {"a failure before a collection whose getMore stalls",
       twoCollections,
       withFaults({refuse("a"), stall("b")}, 1),
       "Failed: a refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto server = startInProcess(c.data, c.server);
    const auto r = run({"--host", server->Address(), "-d", "test"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string last = r.errLines().empty() ? "" : r.errLines().back();
    EXPECT_NE(last.find(c.message), std::string::npos) << r.err;
    if (kPeakMemoryIsTheProgramsOwn) {
      EXPECT_LT(r.peakMemoryKiB, 300 * 1024);
    }
  }
}

// A document may nest 100 levels deep counted from its own top, however deep
// the reply holds it, and is exported; one nested deeper fails the run.
TEST_F(QuarnvorskCli, DocumentsNestUpTo100LevelsFromTheirOwnTop) {
  // {d: {d: ... {n: 1}}} with `levels` documents in all, and its one column.
  auto nested = [](int levels) {
    std::string doc = "{n: 1}";
    for (int i = 1; i < levels; ++i) doc = "{d: " + doc + "}";
    return doc;
  };
  auto column = [](int levels) {
    std::string path;
    for (int i = 1; i < levels; ++i) path += "d.";
    return path + "n";
  };
  std::string data = "databases:\n  test:\n";
  for (const int levels : {99, 100, 101}) {
    data += "    d" + std::to_string(levels) + ": {documents: [" + nested(levels) + "]}\n";
  }
  Standin server(dir_.Path(), data);
  const std::string failed = "Failed: reply from 127.0.0.1:" + server.Port() +
                             ": wire: OP_MSG body: bson: document at offset 786 nests deeper than 100 levels";
  struct Case {
    int levels;
    bool exported;
  } cases[] = {{99, true}, {100, true}, {101, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    const auto r = runAgainst(server, {"-d", "test", "-c", "d" + std::to_string(c.levels)});
    if (c.exported) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("    - Name: " + column(c.levels) + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.errLines(), Lines{failed});
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(QuarnvorskCli, AHostileIterationCountIsRefusedBeforeAnyKeyIsDerived) {
  QuarndOptions options;
  options.AnnouncedScramIterations = 2147483647;
  auto server = startInProcess(R"(
users:
  - {db: test, user: ann, password: pencil, mechanisms: [SCRAM-SHA-256]}
databases: {test: {}}
)",
                               std::move(options));
  const auto r = run({"--host", server->Address(), "-d", "test", "-u", "ann", "-p", "pencil"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errLines(), Lines{"Failed: can't create session: error connecting to db server: scram: server asks for "
                                "2147483647 iterations, more than the maximum of 10000000"});
}

// ---- TLS ---------------------------------------------------------------------------------

class QuarnvorskTlsCli : public QuarnvorskCli {
 protected:
  void SetUp() override {
    auto certs = qtools::testing::MakeTestCertificates(dir_.Path());
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
  }
  // A TLS stand-in serving kPeople with `pem` as its certificate and key.
  std::unique_ptr<Standin> tlsServer(const std::string& pem, Lines extraArgs = {}, const std::string& users = "") {
    extraArgs.insert(extraArgs.begin(), {"--tls-pem", pem});
    return std::make_unique<Standin>(dir_.Path(), users + kPeople, extraArgs);
  }
  // A run exporting test.people over TLS from `server` reached as `host`.
  ProcessRun runTls(const Standin& server, const std::string& host, Lines args) {
    EXPECT_FALSE(server.Port().empty()) << "the stand-in server did not start";
    args.insert(args.begin(), {"--ssl", "--host", host, "--port", server.Port(), "-d", "test", "-c", "people"});
    return run(args);
  }

  qtools::testing::TestCertificates certs_;
};

const std::string kPeopleTable = "  - table: people\n";
const std::string kDialFailed =
    "Failed: can't create session: error connecting to db server: no reachable servers, openssl error: ";
const std::string kConfigFailed = "Failed: error configuring the connector: openssl configuration: ";

// The one log line of a failed run.
std::string failure(const ProcessRun& r) {
  const auto lines = r.errLines();
  return lines.size() == 1 ? lines[0] : ::testing::PrintToString(lines);
}

TEST_F(QuarnvorskTlsCli, ExportsOverTLSWithTheServerCheckedByTheCAFile) {
  auto server = tlsServer(certs_.ServerPEM);
  const fs::path out = dir_.Path("people.yaml");
  const auto r = runTls(*server, "localhost", {"--sslCAFile", certs_.CAFile, "-o", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(out).find(kPeopleTable), std::string::npos);
  // An IP literal is matched against the certificate's IP addresses.
  const auto byAddress = runTls(*server, "127.0.0.1", {"--sslCAFile", certs_.CAFile});
  EXPECT_EQ(byAddress.status, 0) << byAddress.err;
  EXPECT_NE(byAddress.out.find(kPeopleTable), std::string::npos);
}

// A certificate for another host fails the host check; each allow option
// drops it, and a name is never taken for an IP address.
TEST_F(QuarnvorskTlsCli, HostChecksAndTheirAllowOptions) {
  auto elsewhere = tlsServer(certs_.OtherHostPEM);
  auto namedIP = tlsServer(certs_.NamedIPPEM);
  const std::string hostError = "Host validation error: the server's certificate does not name %s "
                                "(--sslAllowInvalidHostnames accepts it)";
  struct Case {
    const Standin* server;
    std::string host;
    Lines args;
    std::string failure;  // empty: the export succeeds
  } cases[] = {
      {elsewhere.get(), "localhost", {}, kDialFailed + qtools::format::Sprintf(hostError, "localhost")},
      {namedIP.get(), "127.0.0.1", {}, kDialFailed + qtools::format::Sprintf(hostError, "127.0.0.1")},
      {elsewhere.get(), "localhost", {"--sslAllowInvalidHostnames"}, ""},
      {elsewhere.get(), "localhost", {"--sslAllowInvalidCertificates"}, ""},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"--sslCAFile", certs_.CAFile});
    const auto r = runTls(*c.server, c.host, c.args);
    EXPECT_EQ(r.status, c.failure.empty() ? 0 : 1) << ::testing::PrintToString(c.args) << r.err;
    if (c.failure.empty()) {
      EXPECT_NE(r.out.find(kPeopleTable), std::string::npos);
    } else {
      EXPECT_EQ(failure(r), c.failure);
    }
  }
}

// The chain is verified: against the CA file, or without one against the
// system's trust store, which knows neither the test CA nor a self-signed
// certificate. The message names the cause and the option that accepts it,
// after the CA file when the certificate's CA is unknown.
TEST_F(QuarnvorskTlsCli, CertificatesThatDoNotVerifyAreRefused) {
  auto selfSigned = tlsServer(certs_.SelfSignedPEM);
  auto expired = tlsServer(certs_.ExpiredPEM);
  auto revoked = tlsServer(certs_.RevokedPEM);
  auto signedByTestCA = tlsServer(certs_.ServerPEM);
  const std::string refused =
      "SSL errors: error:0A000086:SSL routines::certificate verify failed; the server's certificate was refused: %s "
      "(%s--sslAllowInvalidCertificates accepts it)";
  const std::string trustCA = "--sslCAFile with the certificate of its CA trusts it; ";
  struct Case {
    const Standin* server;
    Lines args;
    std::string cause;  // empty: the export succeeds
    std::string advice = "";
  } cases[] = {
      {selfSigned.get(), {}, "self-signed certificate", trustCA},
      {signedByTestCA.get(), {}, "unable to get local issuer certificate", trustCA},
      {selfSigned.get(), {"--sslAllowInvalidCertificates"}, ""},
      {selfSigned.get(), {"--sslCAFile", certs_.CAFile}, "self-signed certificate", trustCA},
      {expired.get(), {"--sslCAFile", certs_.CAFile}, "certificate has expired"},
      {revoked.get(), {"--sslCAFile", certs_.CAFile}, ""},
      {revoked.get(), {"--sslCAFile", certs_.CAFile, "--sslCRLFile", certs_.CRLFile}, "certificate revoked"},
      {signedByTestCA.get(), {"--sslCAFile", certs_.CAFile, "--sslCRLFile", certs_.CRLFile}, ""},
  };
  for (const auto& c : cases) {
    const auto r = runTls(*c.server, "localhost", c.args);
    EXPECT_EQ(r.status, c.cause.empty() ? 0 : 1) << ::testing::PrintToString(c.args) << r.err;
    if (c.cause.empty()) {
      EXPECT_NE(r.out.find(kPeopleTable), std::string::npos);
    } else {
      EXPECT_EQ(failure(r), kDialFailed + qtools::format::Sprintf(refused, c.cause, c.advice));
    }
  }
}

TEST_F(QuarnvorskTlsCli, ServerWithoutTLSIsNotReached) {
  Standin plain(dir_.Path(), kPeople);
  const auto r = runTls(plain, "localhost", {"--sslCAFile", certs_.CAFile, "-v"});
  EXPECT_EQ(r.status, 1);
  // The stand-in reads the greeting as the start of a message and waits for
  // the rest, so the TLS handshake ends at its time-out; the level-1 line
  // says so before the failure.
  const std::string timedOut = "read tcp localhost:" + plain.Port() + ": i/o timeout";
  EXPECT_EQ(r.errLines(), (Lines{"Server localhost:" + plain.Port() + " could not be reached: " + timedOut,
                                 kDialFailed + timedOut}));
}

// Files that cannot be used fail before any server contact, each under the
// name of its set-up step with OpenSSL's reason, then the option and file.
// Nothing is asked on the terminal: a key or any other block that is
// encrypted fails without a pass phrase, and for the key the message says
// which option gives one.
TEST_F(QuarnvorskTlsCli, UnusableFilesFailTheSetUp) {
  const std::string missing = dir_.Path("missing.pem");
  const std::string notPEM = dir_.Path("not.pem");
  std::ofstream(notPEM) << "not a certificate\n";
  auto file = [](const std::string& option, const std::string& path) {
    return qtools::format::Sprintf(" (%s %q)", option, path);
  };
  const std::string keyFile = "--sslPEMKeyFile", caFile = "--sslCAFile", crlFile = "--sslCRLFile";
  struct Case {
    Lines args;
    std::string step;
    std::string reason;  // a line of OpenSSL's error queue
    std::string ending;  // what the message ends with
  } cases[] = {
      {{keyFile, missing}, "UseCertificateChainFile", "No such file or directory", file(keyFile, missing)},
      // Without a pass phrase an encrypted block is refused before any
      // decryption, the same way every time.
      {{keyFile, certs_.EncryptedClientPEM}, "UsePrivateKeyFile", "interrupted or cancelled",
       qtools::format::Sprintf("; the key in %q is encrypted: give its pass phrase with --sslPEMKeyPassword",
                               certs_.EncryptedClientPEM)},
      {{keyFile, certs_.EncryptedClientPEM, "--sslPEMKeyPassword", "wrong"}, "UsePrivateKeyFile", "bad decrypt",
       file(keyFile, certs_.EncryptedClientPEM)},
      {{keyFile, certs_.EncryptedBlockPEM}, "UseCertificateChainFile", "bad password read",
       file(keyFile, certs_.EncryptedBlockPEM)},
      // A key of the certificate's kind is checked against it as it loads;
      // one of another kind loads beside it and the pair's check fails.
      {{keyFile, certs_.MismatchedPEM}, "UsePrivateKeyFile", "key values mismatch",
       file(keyFile, certs_.MismatchedPEM)},
      {{keyFile, certs_.OtherKindKeyPEM}, "CheckPrivateKey", "no certificate assigned",
       file(keyFile, certs_.OtherKindKeyPEM)},
      {{caFile, missing}, "LoadClientCAFile", "No such file or directory", file(caFile, missing)},
      {{caFile, notPEM}, "LoadClientCAFile", "", file(caFile, notPEM)},
      {{caFile, certs_.EncryptedBlockPEM}, "LoadClientCAFile", "bad password read",
       file(caFile, certs_.EncryptedBlockPEM)},
      {{crlFile, missing}, "LoadCRLFile", "No such file or directory", file(crlFile, missing)},
      {{crlFile, notPEM}, "LoadCRLFile", "", file(crlFile, notPEM)},
  };
  ClosedPort closed;  // reached only if a set-up step wrongly passed
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"--ssl", "--port", std::to_string(closed.Port()), "-d", "test"});
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    const std::string line = failure(r);
    EXPECT_TRUE(line.starts_with(kConfigFailed + c.step + ": SSL errors: ")) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(c.ending)) << line;
  }
}

TEST_F(QuarnvorskTlsCli, X509LoginWithOrWithoutTheUserName) {
  const std::string users =
      "users:\n  - {db: $external, user: \"" + certs_.ClientSubject + "\", mechanisms: [QUARNBASE-X509]}\n";
  auto server =
      tlsServer(certs_.ServerPEM, {"--tls-ca", certs_.CAFile, "--mechanisms", "QUARNBASE-X509"}, users);
  const Lines login = {"--sslCAFile", certs_.CAFile, "--authenticationMechanism", "QUARNBASE-X509"};
  auto with = [&login](Lines more) {
    more.insert(more.begin(), login.begin(), login.end());
    return more;
  };
  struct Case {
    Lines args;
    std::string failure;  // empty: the export succeeds
  } cases[] = {
      {with({"--sslPEMKeyFile", certs_.ClientPEM}), ""},
      {with({"--sslPEMKeyFile", certs_.ClientPEM, "-u", certs_.ClientSubject}), ""},
      {with({"--sslPEMKeyFile", certs_.EncryptedClientPEM, "--sslPEMKeyPassword", certs_.KeyPassPhrase}), ""},
      {with({"--sslPEMKeyFile", certs_.ClientPEM, "-u", "CN=somebody else"}),
       "Failed: can't create session: error connecting to db server: login failed: the user is not the client "
       "certificate's subject"},
  };
  for (const auto& c : cases) {
    const auto r = runTls(*server, "localhost", c.args);
    EXPECT_EQ(r.status, c.failure.empty() ? 0 : 1) << ::testing::PrintToString(c.args) << r.err;
    if (c.failure.empty()) {
      EXPECT_NE(r.out.find(kPeopleTable), std::string::npos);
    } else {
      EXPECT_EQ(failure(r), c.failure);
    }
  }
}

// A server that requires a client certificate refuses a missing or
// untrusted one with an alert after the client's handshake; the failure
// names the alert as it names a failed handshake, after the level-1 line.
TEST_F(QuarnvorskTlsCli, AClientCertificateRefusedAfterTheHandshakeIsNamed) {
  auto server = tlsServer(certs_.ServerPEM, {"--tls-ca", certs_.CAFile});
  struct Case {
    Lines args;
    std::string alert;
  } cases[] = {
      {{}, "SSL errors: error:0A00045C:SSL routines::tlsv13 alert certificate required"},
      {{"--sslPEMKeyFile", certs_.SelfSignedPEM}, "SSL errors: error:0A000418:SSL routines::tlsv1 alert unknown ca"},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"--sslCAFile", certs_.CAFile, "-v"});
    const auto r = runTls(*server, "localhost", c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    const std::string unreachable = "Server localhost:" + server->Port() + " could not be reached: ";
    EXPECT_EQ(r.errLines(), (Lines{unreachable + c.alert, kDialFailed + c.alert}));
  }
}

// ---- IPv6 ---------------------------------------------------------------------------------

// An IPv6 host is reached bare or in brackets, its port given apart or in
// the host; over TLS the certificate is checked against the host without
// its brackets (the test certificate names 127.0.0.1 but not ::1).
TEST_F(QuarnvorskTlsCli, ReachesAnIPv6HostBareOrInBrackets) {
  if (!qtools::testing::IPv6LoopbackBindable(0)) GTEST_SKIP() << "this machine has no ::1";
  Standin plain(dir_.Path(), kPeople, {"--host", "::1"});
  auto tls = tlsServer(certs_.ServerPEM, {"--host", "::1"});
  ASSERT_FALSE(plain.Port().empty()) << plain.StartError();
  ASSERT_FALSE(tls->Port().empty()) << tls->StartError();
  const Lines overTls = {"--ssl", "--sslCAFile", certs_.CAFile, "--host", "::1", "--port", tls->Port()};
  const Lines withoutHostCheck = {"--ssl", "--sslCAFile", certs_.CAFile, "--sslAllowInvalidHostnames",
                                  "--host", "[::1]:" + tls->Port()};
  struct Case {
    Lines args;
    std::string failure;  // empty: the export succeeds
  } cases[] = {
      {{"--host", "::1", "--port", plain.Port()}, ""},
      {{"--host", "[::1]:" + plain.Port()}, ""},
      {overTls, kDialFailed + "Host validation error: the server's certificate does not name ::1 "
                              "(--sslAllowInvalidHostnames accepts it)"},
      {withoutHostCheck, ""},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"-d", "test", "-c", "people"});
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.failure.empty() ? 0 : 1) << ::testing::PrintToString(c.args) << r.err;
    if (c.failure.empty()) {
      EXPECT_NE(r.out.find(kPeopleTable), std::string::npos) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(failure(r), c.failure);
    }
  }
}

// A bare IPv6 host takes the default port rather than its last group. The
// run goes over TLS with the test's own CA, so that whatever may listen on
// that port on this machine cannot serve it, and the server tried is logged.
TEST_F(QuarnvorskTlsCli, ABareIPv6HostTakesTheDefaultPort) {
  const auto r = run({"--ssl", "--sslCAFile", certs_.CAFile, "--host", "::1", "-d", "test", "-v"});
  EXPECT_EQ(r.status, 1);
  const auto lines = r.errLines();
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_TRUE(lines[0].starts_with("Server [::1]:27017 could not be reached: ")) << r.err;
}

}  // namespace
