/*
 * Table-driven tests that pin the formatting functions to exact Go-style output: Sprintf verbs
 * over each argument kind, the markers left for mismatched verbs and arguments, the escapes of
 * Quote and EscapeControls, and the shortest-digit text of FormatFloat. Each expectation compares
 * whole strings and streams its input on failure, so any change in escaping or number style names
 * the case that broke.
 */
#include "common/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qtools::format {
namespace {

struct Named {
  std::string name;
};
// Declared in the same namespace as Named so that argument-dependent lookup finds it; that makes
// Named satisfy SelfFormatting, and Arg captures it as Rendered text.
std::string FormatValue(const Named& n) { return "<" + n.name + ">"; }

TEST(Sprintf, VerbsOverEachKind) {
  EXPECT_EQ(Sprintf("creating table %s", "t"), "creating table t");
  // The int64_t and uint32_t arguments select the signed and unsigned Arg constructors; a plain 42
  // is an int and takes the signed one.
  EXPECT_EQ(Sprintf("%v|%d|%v", 42, int64_t{-7}, uint32_t{7}), "42|-7|7");
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]");
  EXPECT_EQ(Sprintf("Failed: %v", Named{"boom"}), "Failed: <boom>");
  // On a text argument %x and %X write two hex digits for each byte, so "\x0f" gives "0f".
  EXPECT_EQ(Sprintf("%x %X %0x", std::string("\x01\xab"), std::string("\xab"), std::string("\x0f")), "01ab AB 0f");
  EXPECT_EQ(Sprintf("%x %X", 255, uint64_t{255}), "ff FF");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // A width pads on the left to five characters, and the '-' flag moves the padding to the right.
  EXPECT_EQ(Sprintf("%5s|%-3d|", "ab", 1), "   ab|1  |");
}

TEST(Sprintf, MismatchesLeaveMarkers) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s %s", "a"), "a %!s(MISSING)");
  // An argument left over after the last verb is appended as an EXTRA marker with its kind and
  // value.
  EXPECT_EQ(Sprintf("%s", "a", 3), "a%!(EXTRA int=3)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      // Overlong forms, surrogates and values past U+10FFFF are bytes outside
      // UTF-8, each escaped on its own; so is a sequence cut short.
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x80", R"("\xe2\x80")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      // Printable beyond ASCII: a letter, a combining mark, a symbol.
      {"\xe4\xb8\xad e\xcc\x81 \xf0\x9f\x98\x80", "\"\xe4\xb8\xad e\xcc\x81 \xf0\x9f\x98\x80\""},
      // Spaces other than the ASCII one, format characters, private use and
      // unassigned code points read as nothing or as something else.
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},
      {"\xe2\x80\x80\xe3\x80\x80", R"("\u2000\u3000")"},
      {"x\xe2\x80\x8by", R"("x\u200by")"},
      {"\xef\xbb\xbf" "bom", R"("\ufeffbom")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf4\x80\x80\x80", R"("\U00100000")"},
      {"\xcd\xb8", R"("\u0378")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The cases cover what a terminal would act on: ESC, CR, backspace, NUL, DEL and C1 in both UTF-8
// and single-byte form.
TEST(EscapeControls, EscapesWhatATerminalTakesAsACommand) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"tab\tand\nline feed stay", "tab\tand\nline feed stay"},
      {"\x1b[2Jcleared", R"(\x1b[2Jcleared)"},
      {"over\rwritten\b", R"(over\rwritten\b)"},
      {std::string("nul\0del\x7f", 8), R"(nul\x00del\x7f)"},
      {"c1 \xc2\x9b" "31m", R"(c1 \u009b31m)"},
      {"8-bit \x9b" "31m", R"(8-bit \x9b31m)"},
      // Everything else is left as written: quotes, backslashes, text in
      // any script, format characters, bytes outside UTF-8 above 0x9F.
      {"\"q\" \\ caf\xc3\xa9 \xe2\x80\x8b \xe9", "\"q\" \\ caf\xc3\xa9 \xe2\x80\x8b \xe9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

// Plain notation is kept from 0.0001 up to 100000; 1e6 and 0.00001 fall outside that range and
// switch to exponent form.
TEST(FormatFloat, ShortestDigitsInGoStyle) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {1.5, "1.5"},       {3, "3"},           {-2.25, "-2.25"},
      {0.1, "0.1"},      {100000, "100000"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e100, "1e+100"}, {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
  // Infinities carry an explicit sign and NaN is spelled as Go spells it.
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

}  // namespace
}  // namespace qtools::format
