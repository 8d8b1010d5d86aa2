// Password prompt tests over a real pipe and a real pseudo-terminal: the
// bytes returned, what stays unread, and what reaches the terminal.
#include "common/password/password.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/log/log.h"

namespace qtools::password {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() { EXPECT_EQ(::pipe(&r), 0); }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

void writeText(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Everything that can be read from `fd` without waiting longer than `waitMs`
// for the next chunk.
std::string drain(int fd, int waitMs = 0) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  while (::poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The password, or "error: " and the error's message, so that a failed read
// shows in the comparisons.
std::string outcome(const Result<std::string>& pass) { return pass ? *pass : "error: " + pass.error().Message(); }

struct FixedVerbosity : log::VerbosityLevel {
  bool quiet;
  int64_t level;
  FixedVerbosity(bool q, int64_t l) : quiet(q), level(l) {}
  bool IsQuiet() const override { return quiet; }
  int64_t Level() const override { return level; }
};

// Captures the process logger's lines for one test.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override { log::ProcessLogger().SetWriter(logged_); }
  void TearDown() override {
    log::ProcessLogger().SetWriter(std::cerr);
    log::SetVerbosity(nullptr);
  }
  std::string logged() const { return logged_.str(); }

 private:
  std::ostringstream logged_;
};

TEST_F(PromptTest, PipeYieldsBytesBeforeTheEndAndLeavesTheRestUnread) {
  struct Case {
    std::string input, password, unread;
  } cases[] = {
      {"secret\nmore text", "secret", "more text"},
      {"s3cr et\rx", "s3cr et", "x"},
      {"\nafter", "", "after"},
      {"\rafter", "", "after"},
      {"\x03" "after", "", "after"},
      {"\x04" "after", "", "after"},
      {"ab\x08" "c\x7f\x7f" "d\n", "d", ""},
      {"\x08\x7fx", "x", ""},
      {std::string("n\0u\0l\0\n", 7), "nul", ""},
      {"a\x1b\tb\x05\n", "a\x1b\tb\x05", ""},
      {"p\xc3\xa9\n", "p\xc3\xa9", ""},
      {"p\xc3\xa9\x7f\n", "p\xc3", ""},  // an erase removes a byte, not a character
      {"no line end", "no line end", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Pipe in, err;
    writeText(in.w, c.input);
    in.closeWrite();
    EXPECT_EQ(outcome(Prompt({in.r, err.w})), c.password) << c.input;
    EXPECT_EQ(drain(in.r), c.unread) << c.input;
    err.closeWrite();
    EXPECT_EQ(drain(err.r), "Enter password:\n") << c.input;
  }
}

TEST_F(PromptTest, PipeStopsAtTheEndByteWithoutWaitingForMore) {
  // The writer stays open: reading past the line feed would block.
  Pipe in, err;
  writeText(in.w, "pw\nnext line\n");
  EXPECT_EQ(outcome(Prompt({in.r, err.w})), "pw");
  EXPECT_EQ(drain(in.r), "next line\n");
}

// Input that cannot be read gives no password at all, rather than an empty
// one to log in with; the prompt's line is still ended.
TEST_F(PromptTest, UnreadableInputIsAnError) {
  Pipe out, err;
  EXPECT_EQ(outcome(Prompt({out.w, err.w})), "error: error reading password: Bad file descriptor");
  err.closeWrite();
  EXPECT_EQ(drain(err.r), "Enter password:\n");
}

TEST_F(PromptTest, PipeAnnouncesItselfUnlessQuiet) {
  const std::string line = "\treading password from standard input\n";
  {
    Pipe in, err;
    in.closeWrite();
    (void)Prompt({in.r, err.w});
    EXPECT_NE(logged().find(line), std::string::npos) << logged();
  }
  FixedVerbosity quiet(true, 0);
  log::SetVerbosity(&quiet);
  const size_t before = logged().size();
  Pipe in, err;
  in.closeWrite();
  (void)Prompt({in.r, err.w});
  EXPECT_EQ(logged().size(), before);
}

// A pseudo-terminal whose slave side is the prompt's standard input.
class TerminalPromptTest : public PromptTest {
 protected:
  void SetUp() override {
    PromptTest::SetUp();
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::tcgetattr(slave_, &initial_), 0);
    ASSERT_TRUE(initial_.c_lflag & ECHO);  // the default mode echoes
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
    PromptTest::TearDown();
  }

  // Runs Prompt on the terminal, types `typed` once echo is off and returns
  // the password; `errOut` receives what was written to standard error.
  std::string typeIntoPrompt(const std::string& typed, std::string& errOut) {
    Pipe err;
    std::string password;
    std::thread prompt([&] { password = outcome(Prompt({slave_, err.w})); });
    waitForEchoOff();
    writeText(master_, typed);
    prompt.join();
    err.closeWrite();
    errOut = drain(err.r);
    return password;
  }

  void waitForEchoOff() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    termios t{};
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(::tcgetattr(slave_, &t), 0);
      if (!(t.c_lflag & ECHO)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the prompt never turned echo off";
  }

  int master_ = -1, slave_ = -1;
  termios initial_{};
};

TEST_F(TerminalPromptTest, ReadsWithoutEchoAndRestoresTheTerminal) {
  std::string errOut;
  EXPECT_EQ(typeIntoPrompt("hunter2\rleft over\n", errOut), "hunter2");
  // The reader's line end, then the prompt's own.
  EXPECT_EQ(errOut, "Enter password:\n\n");
  EXPECT_EQ(drain(master_, 50), "");  // nothing typed was shown

  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, initial_.c_lflag);
  EXPECT_EQ(after.c_iflag, initial_.c_iflag);
  EXPECT_EQ(drain(slave_, 50), "left over\n");
}

TEST_F(TerminalPromptTest, AppliesTheTerminalByteRules) {
  struct Case {
    std::string typed, password;
  } cases[] = {
      {"ab\x08" "c\x7f\x7f" "d\n", "d"},
      {"\x7f\x08x\r", "x"},
      {std::string("n\0u\0l\n", 6), "nul"},
      // Interrupt and end-of-file keys are password bytes on a terminal.
      {"a\x03\x04\x1b" "b\n", "a\x03\x04\x1b" "b"},
      {"p\xc3\xa9\x7f\n", "p\xc3"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    std::string errOut;
    EXPECT_EQ(typeIntoPrompt(c.typed, errOut), c.password) << c.typed;
  }
}

TEST_F(TerminalPromptTest, AnnouncesTheTerminalOnlyAtVerbosityTwo) {
  const std::string line = "\tstandard input is a terminal; reading password from terminal\n";
  std::string errOut;
  FixedVerbosity one(false, 1), two(false, 2);
  log::SetVerbosity(&one);
  (void)typeIntoPrompt("x\n", errOut);
  EXPECT_EQ(logged().find(line), std::string::npos) << logged();
  log::SetVerbosity(&two);
  (void)typeIntoPrompt("x\n", errOut);
  EXPECT_NE(logged().find(line), std::string::npos) << logged();
}

}  // namespace
}  // namespace qtools::password
