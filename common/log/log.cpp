// The leveled logger (see log.h).
#include "common/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>

namespace qtools::log {

ToolLogger::ToolLogger(const VerbosityLevel* source) : writer_(&std::cerr), format_(kDefaultDateFormat) {
  SetVerbosity(source);
}

namespace {
int64_t verbosityOf(const VerbosityLevel* source) {
  if (source == nullptr) return 0;
  if (source->IsQuiet()) return -1;
  return source->Level();
}
}  // namespace

// The setters take the lock although the programs call them before any other
// thread logs: a line being written keeps the writer and layout it began
// with. The verbosity is also atomic, because messages test it unlocked.
void ToolLogger::SetVerbosity(const VerbosityLevel* source) {
  const int64_t verbosity = verbosityOf(source);
  std::lock_guard<std::mutex> lock(mutex_);
  verbosity_.store(verbosity, std::memory_order_relaxed);
}

void ToolLogger::SetWriter(std::ostream& writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  writer_ = &writer;
}

void ToolLogger::SetDateFormat(std::string layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  format_ = std::move(layout);
}

bool ToolLogger::enabled(int64_t level) const {
  if (level < 0) {
    std::fputs("cannot set a minimum log verbosity that is less than 0\n", stderr);
    std::abort();
  }
  return verbosity_.load(std::memory_order_relaxed) >= level;
}

void ToolLogger::Log(int64_t level, std::string_view message) {
  if (!enabled(level)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  log(message);
}

// Messages carry text from servers and documents: their control characters
// are escaped so that none can steer the terminal that shows the log.
void ToolLogger::log(std::string_view message) {
  const std::string line =
      FormatTime(std::chrono::system_clock::now(), format_) + "\t" + format::EscapeControls(message) + "\n";
  writer_->write(line.data(), static_cast<std::streamsize>(line.size()));
  writer_->flush();
  writer_->clear();  // a failed write leaves the logger usable
}

toolLogWriter ToolLogger::Writer(int64_t level) { return toolLogWriter(*this, level); }

size_t toolLogWriter::Write(std::string_view bytes) {
  logger_.Log(minVerbosity_, bytes);
  return bytes.size();
}

namespace {

std::string twoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string zoneOffset(long gmtoff) {
  const char sign = gmtoff < 0 ? '-' : '+';
  if (gmtoff < 0) gmtoff = -gmtoff;
  return sign + twoDigits(static_cast<int>(gmtoff / 3600)) + twoDigits(static_cast<int>(gmtoff % 3600 / 60));
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  if (millis < 0) {  // times before the epoch: floor, then positive milliseconds
    secs -= seconds(1);
    millis += 1000;
  }
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);

  struct Element {
    std::string_view token;
    std::string text;
  };
  char millisText[8];
  std::snprintf(millisText, sizeof millisText, ".%03d", static_cast<int>(millis));
  char year[16];
  std::snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);
  const Element elements[] = {
      {"2006", year},
      {"-0700", zoneOffset(tm.tm_gmtoff)},
      {".000", millisText},
      {"01", twoDigits(tm.tm_mon + 1)},
      {"02", twoDigits(tm.tm_mday)},
      {"15", twoDigits(tm.tm_hour)},
      {"04", twoDigits(tm.tm_min)},
      {"05", twoDigits(tm.tm_sec)},
  };

  std::string out;
  for (size_t i = 0; i < layout.size();) {
    bool matched = false;
    for (const auto& e : elements) {
      if (layout.substr(i, e.token.size()) == e.token) {
        out += e.text;
        i += e.token.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += layout[i++];
  }
  return out;
}

namespace {
std::unique_ptr<ToolLogger>& processLoggerSlot() {
  static std::unique_ptr<ToolLogger> logger;
  return logger;
}
}  // namespace

void Init() {
  auto& slot = processLoggerSlot();
  if (!slot) slot = std::make_unique<ToolLogger>(nullptr);
}

ToolLogger& ProcessLogger() {
  Init();  // code that logs before start-up (tests) still finds a logger
  return *processLoggerSlot();
}

}  // namespace qtools::log
