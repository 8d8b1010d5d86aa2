// The string writer's escapes and replacements under both escape settings,
// and what compaction escapes, drops and keeps (the syntax cases themselves
// are in syntax_test.cpp).
#include "common/json/encode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json/strings.h"

namespace qtools::json {
namespace {

// Every input runs through the codec's writer and AppendString with both
// settings; the settings differ only where `shortTab` says so.
TEST(StringWriter, EscapesAndReplacements) {
  struct Case {
    std::string in, want;                 // want: the string between its quotes
    std::optional<std::string> shortTab = std::nullopt;  // the same with ShortTab, when it differs
  } cases[] = {
      {"", ""},
      {"plain text / 1", "plain text / 1"},
      {"\t", R"(\u0009)", R"(\t)"},
      {"a\tb\x0b", R"(a\u0009b\u000b)", R"(a\tb\u000b)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\b\f", R"(\u0008\u000c)"},
      {"a\nb\rc", R"(a\nb\rc)"},
      {"\"\\", R"(\"\\)"},
      {"\x7f/", "\x7f/"},
      {"<script>&</script>", R"(\u003cscript\u003e\u0026\u003c/script\u003e)"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"\u2027", "\u2027"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a well-formed U+FFFD stays as it is
      // Each byte of an ill-formed sequence is replaced on its own.
      {"\xff", R"(\ufffd)"},
      {"a\xE2\x82", R"(a\ufffd\ufffd)"},
      {"\x80x", R"(\ufffdx)"},
      {"\xC0\xAF", R"(\ufffd\ufffd)"},                       // overlong "/"
      {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},             // overlong "/" in three bytes
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},             // surrogate U+D800
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},   // above U+10FFFF
      {"\xE2\x80\xA8\xE2\x80", R"(\u2028\ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    encodeState e;
    e.buffer = "x";
    const int64_t n = e.string(c.in);
    EXPECT_EQ(e.buffer, "x\"" + c.want + "\"") << c.in;
    EXPECT_EQ(n, static_cast<int64_t>(c.want.size() + 2)) << c.in;

    encodeState bytes;
    EXPECT_EQ(bytes.stringBytes(c.in), n) << c.in;
    EXPECT_EQ(bytes.buffer, "\"" + c.want + "\"") << c.in;

    std::string unicodeTab = "x", shortTab = "x";
    AppendString(unicodeTab, c.in, StringEscapes::UnicodeTab);
    AppendString(shortTab, c.in, StringEscapes::ShortTab);
    EXPECT_EQ(unicodeTab, e.buffer) << c.in;
    EXPECT_EQ(shortTab, "x\"" + c.shortTab.value_or(c.want) + "\"") << c.in;
  }
}

TEST(Compaction, EscapesWithAndWithoutTheFlag) {
  struct Case {
    std::string src, escaped, unescaped;
  } cases[] = {
      {R"("x<y")", R"("x\u003cy")", R"("x<y")"},
      {R"( [ 'a>b' , "&" ] )", R"(['a\u003eb',"\u0026"])", R"(['a>b',"&"])"},
      {"/<&>/g", R"(/\u003c\u0026\u003e/g)", "/<&>/g"},
      // Line and paragraph separators are escaped whatever the flag says.
      {"\"a\u2028b\u2029\"", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"'\u2027'", "'\u2027'", "'\u2027'"},
  };
  for (const auto& c : cases) {
    std::string escaped, unescaped;
    EXPECT_EQ(compact(escaped, c.src, true), std::nullopt) << c.src;
    EXPECT_EQ(compact(unescaped, c.src, false), std::nullopt) << c.src;
    EXPECT_EQ(escaped, c.escaped) << c.src;
    EXPECT_EQ(unescaped, c.unescaped) << c.src;
  }
}

TEST(Compaction, KeepsWhatItHeldAndAppends) {
  std::string dst = "[1,";
  EXPECT_EQ(compact(dst, "{ \"a\" : [ 1 , 2 ] }\n", true), std::nullopt);
  EXPECT_EQ(dst, R"([1,{"a":[1,2]})");
}

TEST(Compaction, FailureLeavesTheOutputAsItWas) {
  struct Case {
    std::string src, message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\": 1} x", "invalid character 'x' after top-level value"},
      {"[1, 2, <]", "invalid character '<' looking for beginning of value"},
      // An escaped byte that also ends the value: the escape is not kept.
      {"1<", "invalid character '<' after top-level value"},
      {"1\u2028", "invalid character '\u00e2' after top-level value"},
      {"[\"a\u2028\", x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    std::string dst = "kept";
    const auto err = compact(dst, c.src, true);
    ASSERT_TRUE(err.has_value()) << c.src;
    EXPECT_EQ(err->Error(), c.message) << c.src;
    EXPECT_EQ(err->Offset, 0) << c.src;
    EXPECT_EQ(dst, "kept") << c.src;
  }
}

}  // namespace
}  // namespace qtools::json
