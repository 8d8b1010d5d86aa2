// The leveled logger: time-stamped lines on standard error. A message of
// level L is written when the logger's verbosity is at least L; one process
// logger, reached through log::Logf, log::Log and log::SetVerbosity. Control
// characters in a message, other than tab and line feed, are shown escaped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "common/format/format.h"

namespace qtools::log {

//! A source of verbosity: quiet, or a level.
class VerbosityLevel {
 public:
  virtual ~VerbosityLevel() = default;
  /// Whether nothing at all is to be logged.
  virtual bool IsQuiet() const = 0;
  /// The counted verbosity level.
  virtual int64_t Level() const = 0;
};

//! The default time-stamp layout, written as the rendering of the reference
//! moment 2006-01-02 15:04:05.000 in the zone -0700.
inline constexpr std::string_view kDefaultDateFormat = "2006-01-02T15:04:05.000-0700";

class toolLogWriter;

class ToolLogger {
 public:
  /// A logger on standard error with the default layout and the verbosity of `source`.
  explicit ToolLogger(const VerbosityLevel* source = nullptr);

  /// Absent source: 0; quiet: -1; otherwise the source's level.
  void SetVerbosity(const VerbosityLevel* source);
  /// Replaces the output stream (not owned); waits for a line being written.
  void SetWriter(std::ostream& writer);
  /// Replaces the time-stamp layout; waits for a line being written.
  void SetDateFormat(std::string layout);
  int64_t verbosity() const { return verbosity_.load(std::memory_order_relaxed); }

  /// Formats and writes one line when the verbosity is at least `level`.
  template <typename... Args>
  void Logf(int64_t level, std::string_view pattern, const Args&... args) {
    if (!enabled(level)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    log(format::Sprintf(pattern, args...));
  }

  /// Writes a ready message unchanged (never used as a format).
  void Log(int64_t level, std::string_view message);

  /// An output stream adapter whose writes are logged at `level`.
  toolLogWriter Writer(int64_t level);

 private:
  // Aborts on a negative level; reports whether the level is shown.
  bool enabled(int64_t level) const;
  // Writes one line: time stamp, tab, message (control characters other
  // than tab and line feed escaped), newline. No test, no lock.
  void log(std::string_view message);

  std::mutex mutex_;  // held while a line is written and while a setter replaces a setting
  std::ostream* writer_;
  std::string format_;
  // Read without the lock by every message, so that a hidden one costs one comparison.
  std::atomic<int64_t> verbosity_{0};
};

//! An output stream over a logger: every write is logged at one level.
class toolLogWriter {
 public:
  toolLogWriter(ToolLogger& logger, int64_t minVerbosity) : logger_(logger), minVerbosity_(minVerbosity) {}
  /// Logs the bytes as one message; always reports them all as written.
  size_t Write(std::string_view bytes);

 private:
  ToolLogger& logger_;
  int64_t minVerbosity_;
};

/// Renders `t` in local time with a Go-style layout (2006 01 02 15 04 05 .000 -0700).
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

/// Creates the process logger unless it exists; run once at start-up.
void Init();
/// The process logger.
ToolLogger& ProcessLogger();

template <typename... Args>
void Logf(int64_t level, std::string_view pattern, const Args&... args) {
  ProcessLogger().Logf(level, pattern, args...);
}
inline void Log(int64_t level, std::string_view message) { ProcessLogger().Log(level, message); }
inline void SetVerbosity(const VerbosityLevel* source) { ProcessLogger().SetVerbosity(source); }

}  // namespace qtools::log
