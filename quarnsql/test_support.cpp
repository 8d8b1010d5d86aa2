// Shared pieces of the loader's server tests (see test_support.h).
#include "quarnsql/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/log/log.h"
#include "testing/pg/pg_environment.h"

namespace qtools::quarnsql::testsupport {
namespace {

static auto* const env = ::testing::AddGlobalTestEnvironment(new testing::PgEnvironment);

// Drops every table, foreign table and view of schema public.
constexpr const char* kResetSql = R"sql(
DO $$
DECLARE r record;
BEGIN
  FOR r IN SELECT c.oid::regclass AS name, c.relkind FROM pg_class c
           WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('v', 'f', 'r')
           ORDER BY c.relkind = 'v' DESC LOOP
    EXECUTE format('DROP %s IF EXISTS %s CASCADE',
                   CASE r.relkind WHEN 'v' THEN 'VIEW' WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END, r.name);
  END LOOP;
END
$$;
)sql";

bool startsWithTimestamp(const std::string& line) {
  const size_t tab = line.find('\t');
  return tab != std::string::npos && tab >= 10 && line[4] == '-' && line[7] == '-' && line[10] == 'T';
}

// The messages of log text: a line that starts with a time stamp and a tab
// begins a message; other lines continue the one before.
std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (startsWithTimestamp(line)) {
      messages.push_back(line.substr(line.find('\t') + 1));
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    } else {
      messages.push_back(line);
    }
  }
  return messages;
}

void readAvailable(int fd, std::string& into, bool& open) {
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

testing::PgCluster& Cluster() { return testing::PgEnvironment::Cluster(); }

std::string TestUrl() {
  return "postgresql://" + Cluster().User() + ":" + Cluster().Password() + "@127.0.0.1:" +
         std::to_string(Cluster().Port()) + "/" + Cluster().User() + "?sslmode=disable";
}

testing::PgCluster::Rows Query(const std::string& sql) {
  auto rows = Cluster().Query(sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  return rows.ok() ? *rows : testing::PgCluster::Rows{};
}

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

void ServerTest::SetUp() {
  Status reset = Cluster().Exec(kResetSql);
  ASSERT_TRUE(reset.ok()) << reset.error().Message();
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quarnsql-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  log::Init();
  log::ProcessLogger().SetWriter(log_);
}

void ServerTest::TearDown() {
  log::ProcessLogger().SetWriter(std::cerr);
  std::filesystem::remove_all(dir_);
}

std::string ServerTest::WriteFile(const std::string& name, const std::string& text) {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::vector<std::string> ServerTest::LogLines() const { return logMessages(log_.str()); }

std::vector<std::string> Run::errLines() const { return logMessages(err); }

Run RunQuarnsql(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<std::string> argvText = {QT_QUARNSQL_PATH};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is small enough for the pipe's buffer.
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "short write to the program's input";
  }
  close(in[1]);

  Run run;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (outOpen && fds[0].revents) readAvailable(out[0], run.out, outOpen);
    if (errOpen && fds[1].revents) readAvailable(err[0], run.err, errOpen);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qtools::quarnsql::testsupport
