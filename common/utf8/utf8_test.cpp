// What the decoder takes as well-formed UTF-8: every length at its bounds,
// and the overlong forms, surrogates, values past U+10FFFF, stray and
// missing continuation bytes that it refuses.
#include "common/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qtools::utf8 {
namespace {

TEST(Decode, WellFormedSequencesAndTheirCodePoints) {
  struct Case {
    std::string in;
    size_t at;
    size_t len;
    int32_t cp;
  } cases[] = {
      {std::string("\0", 1), 0, 1, 0},
      {"a\x7f", 1, 1, 0x7F},
      {"\xC2\x80", 0, 2, 0x80},
      {"\xDF\xBF", 0, 2, 0x7FF},
      {"\xE0\xA0\x80", 0, 3, 0x800},
      {"\xED\x9F\xBF", 0, 3, 0xD7FF},  // the last code point before the surrogates
      {"\xEE\x80\x80", 0, 3, 0xE000},  // the first after them
      {"\xEF\xBF\xBF", 0, 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 0, 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
      {"x\xE2\x80\xA8y", 1, 3, 0x2028},
  };
  for (const auto& c : cases) {
    int32_t cp = -1;
    EXPECT_EQ(Decode(c.in, c.at, cp), c.len) << c.in;
    EXPECT_EQ(cp, c.cp) << c.in;
    cp = -1;
    EXPECT_EQ(DecodeReplacing(c.in, c.at, cp), c.len) << c.in;
    EXPECT_EQ(cp, c.cp) << c.in;
  }
}

TEST(Decode, IllFormedSequencesDecodeToNothingOrOneReplacement) {
  const std::string cases[] = {
      "\x80",              // a continuation byte alone
      "\xBF",
      "\xC0\xAF",          // overlong "/" in two bytes
      "\xC1\xBF",
      "\xE0\x80\xAF",      // overlong "/" in three bytes
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xF0\x80\x80\xAF",  // overlong "/" in four bytes
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xC2",              // cut short
      "\xE2\x80",
      "\xF0\x90\x80",
      "\xC2\x41",          // a continuation byte missing
      "\xE2\x28\xA1",
      "\xF0\x90\x28\xBC",
  };
  for (const auto& in : cases) {
    int32_t cp = -1;
    EXPECT_EQ(Decode(in, 0, cp), 0u) << in;
    EXPECT_EQ(DecodeReplacing(in, 0, cp), 1u) << in;
    EXPECT_EQ(cp, 0xFFFD) << in;
  }
}

}  // namespace
}  // namespace qtools::utf8
