// The scanner's own behaviour: the scan code of every byte, the quoting of
// bytes in messages, undo and redo, reuse after reset, the keyword matcher,
// and nesting far deeper than any call stack would allow.
#include "common/json/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qtools::json {
namespace {

//! What a caller saw: the code of each byte stepped, then what eof said.
struct Scan {
  std::vector<int> codes;
  int eofCode = -1;  // -1 when a byte already returned codeError
};

// Steps every byte of `text` as a caller does, stopping at codeError, then eof.
Scan scanCodes(std::string_view text) {
  scanner s;
  s.reset();
  Scan out;
  for (unsigned char c : text) {
    out.codes.push_back(s.step(s, c));
    if (out.codes.back() == codeError) return out;
  }
  out.eofCode = s.eof();
  return out;
}

TEST(Scanner, CodeOfEveryByte) {
  struct Case {
    std::string text;
    std::vector<int> codes;
    int eofCode;
  } cases[] = {
      {"true", {1, 0, 0, 0}, codeEnd},
      {"{}", {2, 5}, codeEnd},
      {"[ ]", {6, 14, 8}, codeEnd},
      {R"({"a":1})", {2, 1, 0, 0, 3, 1, 5}, codeEnd},
      {"{ a : [1,2] }", {2, 14, 1, 14, 3, 14, 6, 1, 7, 1, 8, 14, 5}, codeEnd},
      {"Date(1)", {1, 0, 0, 0, 9, 1, 11}, codeEnd},
      {"Date (1, 2)", {1, 0, 0, 0, 14, 9, 1, 10, 14, 1, 11}, codeEnd},
      {"new  Date()", {1, 0, 0, 0, 14, 1, 0, 0, 0, 9, 11}, codeEnd},
      {"MinKey ()", {1, 0, 0, 0, 0, 0, 0, 0, 0}, codeEnd},
      {"/a/g", {1, 12, 13, 13}, codeEnd},
      {"/\\u00e9/", {1, 12, 12, 12, 12, 12, 12, 13}, codeEnd},
      // The first byte after a scalar ends it; a second value records the error.
      {"1 ", {1, 15}, codeEnd},
      {"1 2", {1, 15, 15}, codeError},
      {"1 2 3", {1, 15, 15, 16}, -1},
      {"[1,]", {6, 1, 7, 16}, -1},
      {"", {}, codeError},
  };
  for (const auto& c : cases) {
    const Scan got = scanCodes(c.text);
    EXPECT_EQ(got.codes, c.codes) << c.text;
    EXPECT_EQ(got.eofCode, c.eofCode) << c.text;
  }
}

TEST(Scanner, QuotesBytesAsCodePoints) {
  struct Case {
    int c;
    std::string want;
  } cases[] = {
      {'a', "'a'"},           {' ', "' '"},           {'\'', R"('\'')"},      {'"', R"('"')"},
      {'\\', R"('\\')"},      {'\a', R"('\a')"},      {'\b', R"('\b')"},      {'\f', R"('\f')"},
      {'\n', R"('\n')"},      {'\r', R"('\r')"},      {'\t', R"('\t')"},      {'\v', R"('\v')"},
      {0x00, R"('\x00')"},    {0x1f, R"('\x1f')"},    {0x7f, R"('\u007f')"},  {0x80, R"('\u0080')"},
      {0x9f, R"('\u009f')"},  {0xa0, R"('\u00a0')"},  {0xa1, "'\u00a1'"},     {0xad, R"('\u00ad')"},
      {0xe9, "'\u00e9'"},     {0xff, "'\u00ff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteChar(c.c), c.want) << c.c;
}

TEST(Scanner, UndoReportsTheCodeAgainAndResumes) {
  scanner s;
  s.reset();
  EXPECT_EQ(s.step(s, '['), codeBeginArray);
  const state afterBracket = s.step;
  s.undo(codeBeginArray);
  EXPECT_TRUE(s.redo);
  EXPECT_EQ(s.step(s, 'x'), codeBeginArray);  // the byte handed to the redo is ignored
  EXPECT_FALSE(s.redo);
  EXPECT_EQ(s.step, afterBracket);
  EXPECT_EQ(s.step(s, ']'), codeEndArray);
  EXPECT_EQ(s.eof(), codeEnd);
}

TEST(ScannerDeathTest, SecondUndoWithoutStepAborts) {
  scanner s;
  s.reset();
  (void)s.step(s, '1');
  s.undo(codeBeginLiteral);
  EXPECT_DEATH(s.undo(codeBeginLiteral), "json: invalid use of scanner");
}

TEST(Scanner, ResetClearsTheErrorAndKeepsTheByteCount) {
  scanner s;
  s.reset();
  for (unsigned char c : std::string("[1,}")) {
    ++s.bytes;
    if (s.step(s, c) == codeError) break;
  }
  ASSERT_TRUE(s.err.has_value());
  EXPECT_EQ(s.err->Error(), "invalid character '}' looking for beginning of value");
  EXPECT_EQ(s.err->Offset, 4);

  s.reset();
  EXPECT_FALSE(s.err.has_value());
  EXPECT_FALSE(s.endTop);
  EXPECT_TRUE(s.parseState.empty());
  EXPECT_EQ(s.bytes, 4);
  for (unsigned char c : std::string("{}")) EXPECT_NE(s.step(s, c), codeError);
  EXPECT_EQ(s.eof(), codeEnd);
  // Once the value is complete, eof says so again without stepping.
  EXPECT_EQ(s.eof(), codeEnd);
}

TEST(Scanner, KeywordMatcherExpectsEachLetterThenHandsOver) {
  const stateFn next = [](scanner&, int c) { return 100 + c; };
  EXPECT_EQ(generateState("ab", "", next), state(next));  // no letter left: the follow-on state itself

  scanner s;
  s.reset();
  s.step = generateState("Xab", "ab", next);
  EXPECT_EQ(s.step(s, 'a'), codeContinue);
  EXPECT_EQ(s.step(s, 'b'), codeContinue);
  EXPECT_EQ(s.step, state(next));
  EXPECT_EQ(s.step(s, 1), 101);

  s.reset();
  s.step = generateState("Xab", "ab", next);
  EXPECT_EQ(s.step(s, 'a'), codeContinue);
  EXPECT_EQ(s.step(s, 'c'), codeError);
  EXPECT_EQ(s.err->Error(), "invalid character 'c' in literal Xab (expecting 'b')");
  EXPECT_EQ(s.step(s, 'b'), codeError);  // the error state holds
}

// Nesting lives on the parse-state stack, not on the call stack.
TEST(Scanner, DeepNestingDoesNotExhaustTheStack) {
  constexpr size_t kDepth = 100000;
  struct Case {
    std::string open, inner, close;
  } cases[] = {{"[", "1", "]"}, {"{a:", "1", "}"}, {"Date(", "", ")"}, {"[{'k':new Date(", "/r/", ")}]"}};
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < kDepth; ++i) text += c.open;
    text += c.inner;
    for (size_t i = 0; i < kDepth; ++i) text += c.close;

    scanner s;
    s.reset();
    bool failed = false;
    for (unsigned char b : text) failed = failed || s.step(s, b) == codeError;
    EXPECT_FALSE(failed) << c.open;
    EXPECT_EQ(s.eof(), codeEnd) << c.open;

    // The same text without its last byte stops inside the value.
    s.reset();
    for (unsigned char b : std::string_view(text).substr(0, text.size() - 1)) (void)s.step(s, b);
    EXPECT_EQ(s.eof(), codeError) << c.open;
    EXPECT_EQ(s.err->Error(), "unexpected end of JSON input") << c.open;
  }
}

}  // namespace
}  // namespace qtools::json
