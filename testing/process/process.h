// Runs a program as a user would, for the command-line tests: arguments,
// text on its standard input, and what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace qtools::testing {

//! What a run of a program left behind.
struct ProcessRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
  /// The messages of the log lines on standard error, without time stamps.
  std::vector<std::string> errLines() const;
};

/// Runs `path` with `args`, `input` written to its standard input.
ProcessRun RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input = "");

//! A program left running in the background (a server for a test), its
//! standard output and error on one pipe; killed when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  /// The next line the program writes, without its line end; empty at the end.
  std::string ReadLine();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

/// The messages of log text: a line that starts with a time stamp and a tab
/// begins a message; other lines continue the one before.
std::vector<std::string> LogMessages(const std::string& text);

}  // namespace qtools::testing
