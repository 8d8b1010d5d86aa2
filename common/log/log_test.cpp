// Logger tests: the time stamp in fixed zones, what each verbosity writes,
// the line layout, the abort on a negative level and whole lines from threads.
#include "common/log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace qtools::log {
namespace {

struct FixedSource : VerbosityLevel {
  bool quiet;
  int64_t level;
  FixedSource(bool q, int64_t l) : quiet(q), level(l) {}
  bool IsQuiet() const override { return quiet; }
  int64_t Level() const override { return level; }
};

// Runs `body` with the local zone set to `zone`, restoring it afterwards.
template <typename F>
void inZone(const char* zone, F body) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  body();
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

std::chrono::system_clock::time_point utc(int64_t seconds, int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

TEST(FormatTime, DefaultLayoutTruncatesMillisAndWritesNumericOffset) {
  // 2016-03-01T13:05:09Z is 1456837509.
  inZone("CET-1", [] {
    EXPECT_EQ(FormatTime(utc(1456837509, 123900), kDefaultDateFormat), "2016-03-01T14:05:09.123+0100");
    EXPECT_EQ(FormatTime(utc(1456837509, 0), kDefaultDateFormat), "2016-03-01T14:05:09.000+0100");
  });
  inZone("UTC0", [] {
    EXPECT_EQ(FormatTime(utc(1456790401, 0), kDefaultDateFormat), "2016-03-01T00:00:01.000+0000");
  });
  inZone("<-0330>3:30", [] {
    EXPECT_EQ(FormatTime(utc(1456790401, 0), kDefaultDateFormat), "2016-02-29T20:30:01.000-0330");
  });
}

TEST(ToolLogger, VerbosityDecidesWhatIsWritten) {
  struct Case {
    const VerbosityLevel* source;
    int64_t wantVerbosity;
    bool level0Written, level1Written;
  };
  FixedSource quietFive(true, 5), two(false, 2), minusTwo(false, -2);
  const Case cases[] = {
      {nullptr, 0, true, false},
      {&quietFive, -1, false, false},
      {&two, 2, true, true},
      {&minusTwo, -2, false, false},
  };
  for (const auto& c : cases) {
    ToolLogger logger(c.source);
    std::ostringstream out;
    logger.SetWriter(out);
    EXPECT_EQ(logger.verbosity(), c.wantVerbosity);
    logger.Logf(0, "zero %d", 0);
    EXPECT_EQ(out.str().find("zero 0") != std::string::npos, c.level0Written);
    logger.Log(1, "one %d");
    EXPECT_EQ(out.str().find("one %d") != std::string::npos, c.level1Written);
  }
}

// Whether `text` has the shape `shape`, in which d stands for a digit, +
// for a sign and every other character for itself.
bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    const bool fits = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                      : shape[i] == '+' ? (c == '+' || c == '-')
                                        : c == shape[i];
    if (!fits) return false;
  }
  return true;
}

// Whether `text` has the shape of a default-layout time stamp.
bool isStamp(std::string_view text) { return hasShape(text, "dddd-dd-ddTdd:dd:dd.ddd+dddd"); }

TEST(ToolLogger, LineIsStampTabMessageNewline) {
  ToolLogger logger;
  std::ostringstream out;
  logger.SetWriter(out);
  logger.Log(0, "ends in newline\n");
  EXPECT_EQ(logger.Writer(0).Write(""), 0u);
  const std::string text = out.str();
  const size_t stamp = kDefaultDateFormat.size();
  // The first line, an empty line after the message's own newline, then the
  // adapter's line with nothing after the tab.
  ASSERT_EQ(text.size(), 2 * (stamp + 1) + std::string_view("ends in newline\n\n\n").size()) << text;
  EXPECT_TRUE(isStamp(text.substr(0, stamp))) << text;
  EXPECT_EQ(text.substr(stamp, 18), "\tends in newline\n\n");
  EXPECT_TRUE(isStamp(text.substr(stamp + 18, stamp))) << text;
  EXPECT_EQ(text.substr(2 * stamp + 18), "\t\n");
  EXPECT_EQ(logger.Writer(0).Write("abc"), 3u);
}

// Text from a server or a document cannot move the cursor or recolour the
// terminal: its control characters show escaped; tabs and line feeds stay.
TEST(ToolLogger, ControlCharactersShowEscaped) {
  ToolLogger logger;
  std::ostringstream out;
  logger.SetWriter(out);
  logger.Logf(0, "Including sample: %v", "{name: \x1b]0;title\x07\x1b[2J\r\tx\ny}");
  const std::string text = out.str();
  EXPECT_EQ(text.substr(text.find('\t')), "\tIncluding sample: {name: \\x1b]0;title\\a\\x1b[2J\\r\tx\ny}\n");
}

// Counts how often it is rendered, to show what a hidden message costs.
struct Costly {
  int* renders;
};
std::string FormatValue(const Costly& c) {
  ++*c.renders;
  return "costly";
}

TEST(ToolLogger, HiddenMessagesAreNeverRendered) {
  int renders = 0;
  ToolLogger logger;
  std::ostringstream out;
  logger.SetWriter(out);
  logger.Logf(3, "document %v", Costly{&renders});
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(out.str(), "");
  logger.Logf(0, "document %v", Costly{&renders});
  EXPECT_EQ(renders, 1);
  EXPECT_NE(out.str().find("\tdocument costly\n"), std::string::npos);
}

// A stream buffer that refuses its first write (a full or closed standard
// error) and accepts the ones after it.
class FailsOnceBuf : public std::stringbuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failed_) return std::stringbuf::xsputn(s, n);
    failed_ = true;
    return 0;
  }

 private:
  bool failed_ = false;
};

TEST(ToolLogger, FailedWriteLeavesTheLoggerUsable) {
  FailsOnceBuf buf;
  std::ostream out(&buf);
  ToolLogger logger;
  logger.SetWriter(out);
  logger.Log(0, "lost");
  logger.Log(0, "kept");
  EXPECT_EQ(buf.str().find("lost"), std::string::npos);
  EXPECT_NE(buf.str().find("\tkept\n"), std::string::npos) << buf.str();
}

TEST(ProcessLogger, StartUpKeepsTheLoggerAndItsVerbosityIsSetThrough) {
  Init();
  ToolLogger& first = ProcessLogger();
  std::ostringstream out;
  first.SetWriter(out);
  FixedSource one(false, 1);
  SetVerbosity(&one);
  Init();  // a second start-up must not replace the logger or reset it
  EXPECT_EQ(&ProcessLogger(), &first);
  Logf(1, "level %d", 1);
  Log(2, "level 2");
  SetVerbosity(nullptr);
  Log(1, "after reset");
  first.SetWriter(std::cerr);
  EXPECT_NE(out.str().find("\tlevel 1\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("level 2"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("after reset"), std::string::npos) << out.str();
}

TEST(ToolLogger, NegativeLevelAbortsEvenWhenQuiet) {
  FixedSource quiet(true, 0);
  EXPECT_DEATH(
      {
        ToolLogger logger(&quiet);
        logger.Logf(-1, "never");
      },
      "cannot set a minimum log verbosity that is less than 0");
}

TEST(ToolLogger, LinesFromThreadsStayWhole) {
  ToolLogger logger;
  std::ostringstream out;
  logger.SetWriter(out);
  const std::string payload(200, 'x');
  auto work = [&](char tag) {
    for (int i = 0; i < 200; ++i) logger.Logf(0, "%s%s", std::string(1, tag), payload);
  };
  std::thread a(work, 'a'), b(work, 'b');
  a.join();
  b.join();
  std::istringstream lines(out.str());
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    const auto tab = l.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string msg = l.substr(tab + 1);
    EXPECT_TRUE(msg == "a" + payload || msg == "b" + payload);
    ++count;
  }
  EXPECT_EQ(count, 400);
}

// Settings replaced while another thread logs: every line stays whole, goes
// to one of the writers with one of the layouts, and none is lost.
TEST(ToolLogger, SettingsReplacedWhileAnotherThreadLogs) {
  ToolLogger logger;
  std::ostringstream first, second;
  logger.SetWriter(first);
  constexpr int kLines = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) logger.Logf(0, "line %d", i);
    done = true;
  });
  FixedSource two(false, 2);
  for (bool odd = false; !done; odd = !odd) {
    logger.SetWriter(odd ? first : second);
    logger.SetDateFormat(odd ? std::string(kDefaultDateFormat) : "2006-01-02");
    logger.SetVerbosity(odd ? &two : nullptr);
  }
  writer.join();

  std::vector<bool> seen(kLines, false);
  for (const std::string& text : {first.str(), second.str()}) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      const auto tab = l.find('\t');
      ASSERT_NE(tab, std::string::npos) << l;
      const std::string stamp = l.substr(0, tab);
      EXPECT_TRUE(isStamp(stamp) || hasShape(stamp, "dddd-dd-dd")) << l;
      ASSERT_TRUE(l.compare(tab + 1, 5, "line ") == 0) << l;
      const int n = std::stoi(l.substr(tab + 6));
      ASSERT_TRUE(n >= 0 && n < kLines) << l;
      EXPECT_FALSE(seen[static_cast<size_t>(n)]) << l;
      seen[static_cast<size_t>(n)] = true;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kLines);
}

}  // namespace
}  // namespace qtools::log
