// Random inputs for the scanner and compaction, from a fixed seed and in a
// bounded number: generated values of the whole dialect spread with white
// space must compact to their tight form, and arbitrary byte soup must never
// crash, must leave the output untouched on failure and must compact to text
// that compacts to itself. The sanitizer build runs these too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json/encode.h"
#include "common/json/scanner.h"

namespace qtools::json {

// Shows a syntax error in a test failure as its message and offset.
void PrintTo(const SyntaxError& e, std::ostream* os) { *os << "\"" << e.msg << "\" at " << e.Offset; }

namespace {

constexpr unsigned kSeed = 20240611;

//! A value written twice: with random insignificant white space, and tight.
class ValueWriter {
 public:
  explicit ValueWriter(std::mt19937& rng) : rng_(rng) {}

  void value(int depth) {
    switch (pick(depth > 0 ? 10 : 7)) {
      case 0: token(oneOf({"null", "true", "false", "NaN", "Infinity", "-Infinity", "+Infinity", "undefined"})); break;
      case 1: token(oneOf({"0", "-0", "7", "+12", "3.25", ".5", "-.5e-3", "1E+9", "0x1F", "12X", "-5xaB"})); break;
      case 2: token(quoted(pick(2) ? '"' : '\'')); break;
      case 3: token(oneOf({"//", "/a+b/gi", R"(/x\/y\'\u00e9/m)", "/[a-z]*/smgi"})); break;
      case 4: token(oneOf({"MinKey", "MaxKey", "MinKey()", "MaxKey( )"})); marker_ = true; break;
      case 5:
      case 6: token(pick(2) ? quoted('"') : "1"); break;
      case 7: array(depth - 1); break;
      case 8: object(depth - 1); break;
      default: constructor(depth - 1); break;
    }
  }

  // Trailing white space after a top-level value, unless it would be kept.
  void end() {
    if (!marker_) gap();
  }

  std::string spaced, tight;

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string oneOf(std::initializer_list<const char*> options) { return *(options.begin() + pick(options.size())); }

  void token(const std::string& text) {
    spaced += text;
    tight += text;
    marker_ = false;
  }
  // White space between tokens: kept in the spaced form only. None follows a
  // MinKey or MaxKey, whose white space belongs to the literal.
  void gap() {
    if (marker_) return;
    for (size_t n = pick(3); n > 0; --n) spaced += " \t\r\n"[pick(4)];
  }

  std::string quoted(char quote) {
    std::string s(1, quote);
    for (size_t n = pick(6); n > 0; --n) {
      switch (pick(5)) {
        case 0: s += "\\n"; break;
        case 1: s += "\\u00Af"; break;
        case 2: s += quote == '"' ? "'" : "\\'"; break;
        case 3: s += "\xc3\xa9"; break;
        default: s += "az Z9_/("[pick(8)]; break;
      }
    }
    return s + quote;
  }

  void array(int depth) {
    token("[");
    list(depth, "]");
  }

  void object(int depth) {
    token("{");
    gap();
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        token(",");
        gap();
      }
      token(oneOf({"a", "$k_1", "'s k'", "\"d k\""}));
      gap();
      token(":");
      gap();
      value(depth);
      gap();
    }
    token("}");
  }

  void constructor(int depth) {
    const bool withNew = pick(2);
    if (withNew) {
      token("new ");  // the one space after new is part of the literal
      gap();
      token(oneOf({"Date", "BinData", "DBRef", "DBPointer", "Dbref", "NumberInt", "NumberLong", "ObjectId",
                   "RegExp", "Timestamp"}));
    } else {
      token(oneOf({"Date", "ISODate", "ISODBRef", "ObjectId", "NumberLong", "Timestamp", "-ISODate"}));
    }
    gap();
    token("(");
    list(depth, ")");
  }

  // The elements of an array or the arguments of a call, then `close`.
  void list(int depth, const char* close) {
    gap();
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        token(",");
        gap();
      }
      value(depth);
      gap();
    }
    token(close);
  }

  std::mt19937& rng_;
  bool marker_ = false;  // the last token was a MinKey or MaxKey
};

TEST(RandomInput, GeneratedValuesCompactToTheirTightForm) {
  std::mt19937 rng(kSeed);
  for (int i = 0; i < 5000; ++i) {
    ValueWriter w(rng);
    w.value(4);
    w.end();
    std::string dst;
    const auto err = compact(dst, w.spaced, true);
    ASSERT_EQ(err, std::nullopt) << w.spaced;
    ASSERT_EQ(dst, w.tight) << w.spaced;
  }
}

// A random input made mostly of the dialect's pieces, so that it gets deep
// into the states before it goes wrong (as most of these do).
std::string byteSoup(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", "(", ")", "\"", "'", "\\", "/", "u", "0", "1", "9", ".", "e", "E", "+", "-",
      "x", "a", "F", "g", " ", "\n", "\t", "true", "null", "new ", "Date", "MinKey", "NaN", "Infinity", "ISO",
      "undefined", "<", ">", "&", "\xe2\x80\xa8", "\xe2\x80", "\xff", "\xc3\xa9", "$k",
  };
  std::uniform_int_distribution<size_t> length(0, 24), piece(0, pieces.size()), byte(0, 255);
  std::string s;
  for (size_t n = length(rng); n > 0; --n) {
    const size_t k = piece(rng);
    if (k == pieces.size()) {
      s += static_cast<char>(byte(rng));  // now and then any byte at all
    } else {
      s += pieces[k];
    }
  }
  return s;
}

bool hasUnescapedSpecials(const std::string& text) {
  return text.find_first_of("<>&") != std::string::npos || text.find("\xe2\x80\xa8") != std::string::npos ||
         text.find("\xe2\x80\xa9") != std::string::npos;
}

TEST(RandomInput, ByteSoupNeverBreaksCompaction) {
  std::mt19937 rng(kSeed);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string src = byteSoup(rng);
    SCOPED_TRACE(::testing::PrintToString(src));

    std::string escaped = "pre", unescaped = "pre";
    const auto err = compact(escaped, src, true);
    const auto errUnescaped = compact(unescaped, src, false);
    ASSERT_EQ(err, errUnescaped);  // the flag changes what is copied, never what is accepted
    if (err) {
      ASSERT_EQ(escaped, "pre");
      ASSERT_EQ(unescaped, "pre");
      ASSERT_EQ(err->Offset, 0);
      ASSERT_TRUE(err->msg.starts_with("invalid character ") || err->msg == "unexpected end of JSON input");
      continue;
    }
    ++accepted;
    const std::string out = escaped.substr(3);
    ASSERT_FALSE(hasUnescapedSpecials(out));
    std::string again;
    ASSERT_EQ(compact(again, out, true), std::nullopt);
    ASSERT_EQ(again, out);  // compaction is idempotent
  }
  EXPECT_GT(accepted, 0);
}

TEST(RandomInput, StringWriterOutputIsAcceptedAsItIs) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<size_t> byte(0, 255);
  for (int i = 0; i < 5000; ++i) {
    std::string in = byteSoup(rng);
    for (size_t n = static_cast<size_t>(i % 8); n > 0; --n) in += static_cast<char>(byte(rng));
    encodeState e;
    (void)e.string(in);
    std::string dst;
    ASSERT_EQ(compact(dst, e.buffer, true), std::nullopt) << ::testing::PrintToString(in);
    ASSERT_EQ(dst, e.buffer);
    ASSERT_FALSE(hasUnescapedSpecials(e.buffer));
  }
}

}  // namespace
}  // namespace qtools::json
