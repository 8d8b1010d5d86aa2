// The password prompt (see password.h).
#include "common/password/password.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/log/log.h"

namespace qtools::password {

namespace {

constexpr std::string_view kPrompt = "Enter password:";
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7f;
// Bytes that end a password read from a terminal, and from anything else.
constexpr std::string_view kTerminalEnds = "\r\n";
constexpr std::string_view kStreamEnds = "\r\n\x03\x04";

// Writes all of `text`; a failing standard error is ignored.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads exactly one byte so that nothing after it is consumed: true with a
// byte, false at the end of input, an error when the input cannot be read
// (closed, or failing).
Result<bool> readOneByte(int fd, char& byte) {
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor: wait for input
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return Errorf("error reading password: %s", std::strerror(errno));
  }
}

// Collects bytes up to one of `ends` or the end of input: an erase byte
// removes the last byte collected, NUL is dropped, every other byte is kept.
// A read error fails the whole password: a part of it is no password.
Result<std::string> collect(int fd, std::string_view ends) {
  std::string pass;
  char byte;
  for (;;) {
    auto more = readOneByte(fd, byte);
    if (!more) return more.error();
    if (!*more) break;
    if (byte == kBackspace || byte == kDelete) {
      if (!pass.empty()) pass.pop_back();
    } else if (ends.find(byte) != std::string_view::npos) {
      break;
    } else if (byte != '\0') {
      pass += byte;
    }
  }
  return pass;
}

// Reads the password from a standard input that is no terminal.
Result<std::string> readPassFromStdin(const Streams& io) { return collect(io.In, kStreamEnds); }

}  // namespace

bool IsTerminal(const Streams& io) { return ::isatty(io.In) == 1; }

Result<std::string> GetPass(const Streams& io) {
  termios saved{};
  const bool haveMode = ::tcgetattr(io.In, &saved) == 0;
  if (haveMode) {
    // Echo off, and every byte delivered as typed: erasing is done here, and
    // control bytes (interrupt and end-of-file keys included) are input.
    // TCSANOW keeps what was typed ahead of the prompt.
    termios raw = saved;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(io.In, TCSANOW, &raw);
  }
  auto pass = collect(io.In, kTerminalEnds);
  if (haveMode) ::tcsetattr(io.In, TCSANOW, &saved);
  writeAll(io.Err, "\n");
  return pass;
}

Result<std::string> Prompt(const Streams& io) {
  const bool terminal = IsTerminal(io);
  if (terminal) {
    log::Log(2, "standard input is a terminal; reading password from terminal");
  } else {
    log::Log(0, "reading password from standard input");
  }
  writeAll(io.Err, kPrompt);
  auto pass = terminal ? GetPass(io) : readPassFromStdin(io);
  writeAll(io.Err, "\n");
  return pass;
}

}  // namespace qtools::password
