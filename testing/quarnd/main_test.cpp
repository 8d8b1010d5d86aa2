// The quarnd-standin executable: it serves a data file on the port it
// announces, and stops cleanly on SIGTERM; bad options end it with status 2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "quarnlink/wire.h"

namespace {

namespace wire = quarnlink::wire;
namespace bson = qtools::bson;

//! The executable started with its standard output and error on a pipe.
struct Child {
  // Reset to -1 once the child has been reaped, so the destructor does not signal it again.
  pid_t pid = -1;
  FILE* out = nullptr;

  // Standard output and error both go into one pipe, so line() and rest() see messages from
  // either.
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::string program = QUARND_STANDIN;
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The argument vector ends in a null pointer, as execv requires, and its first entry is the
      // program path.
      execv(argv[0], argv.data());
      // Reached only when execv fails; _exit keeps the child from running the rest of the test,
      // and the parent sees status 127.
      _exit(127);
    }
    // The parent closes its write end, so reads get end of file once the child exits.
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  // A child that was never waited for is killed and reaped here, so a failed assertion does not
  // leave it running.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }

  // One line of up to 4095 bytes, newline included; empty at end of file.
  std::string line() {
    char buf[4096];
    return fgets(buf, sizeof buf, out) ? std::string(buf) : "";
  }
  // Reads until end of file, that is until the child has exited and closed the pipe.
  std::string rest() {
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) all.append(buf, n);
    return all;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    // -1 when the child ended by a signal rather than by exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Fewer than `n` bytes come back when the peer closes first.
std::string readExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  ssize_t r;
  while (got < n && (r = recv(fd, out.data() + got, n - got, 0)) > 0) got += static_cast<size_t>(r);
  out.resize(got);
  return out;
}

// One OP_QUERY command and its reply document.
bson::D command(uint16_t port, const std::string& db, const bson::D& cmd) {
  // A new connection for each command; it is closed once the reply has been read.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  wire::Query q;
  q.FullCollectionName = db + ".$cmd";
  q.Document = cmd;
  std::string req = wire::EncodeQuery(1, q);
  EXPECT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string bytes = readExactly(fd, wire::kHeaderSize);
  auto header = wire::DecodeHeader(bytes);
  EXPECT_TRUE(header.ok());
  // MessageLength counts the header too, so only the bytes not yet read are requested.
  if (header.ok()) bytes += readExactly(fd, static_cast<size_t>(header->MessageLength) - bytes.size());
  close(fd);
  auto reply = wire::DecodeReply(bytes);
  EXPECT_TRUE(reply.ok());
  // An empty document when the reply fails to decode or holds no documents.
  return reply.ok() && !reply->Documents.empty() ? reply->Documents[0] : bson::D{};
}

TEST(Standin, ServesTheDataFileUntilTerminated) {
  const std::string path = ::testing::TempDir() + "quarnd_main_test.yaml";
  {
    std::ofstream f(path);
    f << "databases:\n  test:\n    people:\n      documents: [{name: Ann}]\n    system.indexes: {}\n";
  }
  // Wire version 5 keeps OP_QUERY accepted for all commands, not just the handshake, so
  // listCollections can go over OP_QUERY; it also tests the "--flag=value" form.
  Child child({"--data", path, "--wire-version=5", "--role", "router", "--seed", "3"});
  const std::string first = child.line();
  // rfind with position 0 is a prefix test.
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  // std::stoi stops at the newline, so only the port digits after the first ':' are read.
  const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(first.find(':') + 1)));

  bson::D hello = command(port, "admin", {{"isMaster", int32_t{1}}});
  EXPECT_EQ(*bson::Lookup(hello, "msg"), bson::Value("isdbgrid"));
  EXPECT_EQ(*bson::Lookup(hello, "maxWireVersion"), bson::Value(int32_t{5}));
  bson::D colls = command(port, "test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
  const auto& batch = bson::Lookup(bson::Lookup(colls, "cursor")->as<bson::D>(), "firstBatch")->as<bson::Array>();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(*bson::Lookup(batch[1].as<bson::D>(), "name"), bson::Value("system.indexes"));

  // SIGTERM reaches the child's sigwait, which stops the server and exits 0.
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  std::remove(path.c_str());
}

TEST(Standin, RefusesBadOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string missing = ::testing::TempDir() + "quarnd_main_test-missing.yaml";
  const Case cases[] = {
      {{"--role", "leader"}, "quarnd-standin: --role: unknown value \"leader\"\n"},
      {{"--port", "x"}, "quarnd-standin: --port: not a number: \"x\"\n"},
      {{"--bogus"}, "quarnd-standin: unknown option --bogus\n"},
      {{"--port"}, "quarnd-standin: --port needs a value\n"},
      {{"--data", missing}, "quarnd-standin: data file " + missing + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    // Reads all output before waiting, so the child never blocks on a full pipe.
    std::string output = child.rest();
    EXPECT_EQ(child.wait(), 2) << c.message;
    // Only the text before the usage is compared, so a change to the usage leaves these cases
    // alone.
    EXPECT_EQ(output.substr(0, output.find("usage:")), c.message);
  }
}

}  // namespace
