// Runs a program as a user would, for the command-line tests: arguments,
// text on its standard input, and what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace qtools::testing {

//! What a run of a program left behind.
struct ProcessRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
  // The largest resident set the program had, in KiB, as the kernel counted
  // it (ru_maxrss); it includes the test process's pages that the child
  // shared before it started the program, so it is never too low.
  long peakMemoryKiB = 0;
  /// The messages of the log lines on standard error, without time stamps.
  std::vector<std::string> errLines() const;
};

//! Variables "NAME=value" that a program gets on top of the test's own
//! environment, replacing those of the same name.
using Environment = std::vector<std::string>;

//! What one of a program's standard descriptors is.
enum class Stream {
  Pipe,        // a pipe to the test: the input is written to it, or what the program writes is kept
  Closed,      // not open at all
  ReaderGone,  // for output: a pipe whose reading end is closed, as under `| head -1` once head has left
};

//! The program's standard input, output and error.
struct StandardStreams {
  Stream In = Stream::Pipe;
  Stream Out = Stream::Pipe;
  Stream Err = Stream::Pipe;
};

/// Runs `path` with `args`, `input` written to its standard input, with the
/// signal dispositions and mask a shell gives a command.
ProcessRun RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input = "",
                      StandardStreams streams = {}, const Environment& env = {});

//! A program left running in the background (a server for a test), its
//! standard output and error on one pipe; killed when the object goes, and
//! when the test process dies.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args, const Environment& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  /// The next line the program writes, without its line end; empty at the end.
  std::string ReadLine();
  /// Sends `signal` and waits for the program to end: the number of the
  /// signal that ended it, or 0 when it exited.
  int Stop(int signal);
  /// Whether the program has ended (or never started); does not wait.
  bool Exited();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

/// A loopback port that was free a moment ago (on both loopback addresses
/// with `alsoIPv6`), for a server program that takes its port on the command
/// line or in a file; another process may take it before the server binds
/// it, so a caller tries again with a new one.
Result<int> FreeLoopbackPort(bool alsoIPv6 = false);

/// Whether `port` (any free one for 0) can be bound on the IPv6 loopback
/// address, which the machine may lack.
bool IPv6LoopbackBindable(int port);

/// The messages of log text: a line that starts with a time stamp and a tab
/// begins a message; other lines continue the one before.
std::vector<std::string> LogMessages(const std::string& text);

}  // namespace qtools::testing
