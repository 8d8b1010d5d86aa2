// The extended JSON syntax, case by case: every text goes through the scanner
// as a caller that counts bytes (so an error carries the offset of the byte
// that was refused) and through compaction (which gives the compacted text,
// or the same error at offset 0 with its output left as it was).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json/encode.h"
#include "common/json/scanner.h"

namespace qtools::json {

// Shows a syntax error in a test failure as its message and offset.
void PrintTo(const SyntaxError& e, std::ostream* os) { *os << "\"" << e.msg << "\" at " << e.Offset; }

namespace {

//! One text: the compacted text it gives, or the error it fails with.
struct Case {
  // The input, fed unchanged both to the counting scanner and to compaction.
  std::string text;
  // The exact bytes compaction must append after the prefix in check; left empty for a refused
  // text, where it is never read.
  std::string compacted;              // when accepted
  // Compared whole with SyntaxError's defaulted ==, so a refused case must match both the message
  // and the scanner's offset.
  std::optional<SyntaxError> refused;  // when refused
};

// For texts whose white space compaction drops, e.g. "[ ]" must come out as "[]".
Case accepts(std::string text, std::string compacted) { return {std::move(text), std::move(compacted), {}}; }
// The text is already compact, so compaction must reproduce it byte for byte.
Case accepts(const std::string& text) { return accepts(text, text); }
// `offset` is the byte count scanText reaches: the 1-based position of the refused byte, or the
// whole length when eof fails. For example, "[1,]" is refused at ']', the fourth byte, so the
// offset is 4.
Case refuses(std::string text, std::string message, int64_t offset) {
  return {std::move(text), "", SyntaxError{std::move(message), offset}};
}

// Scans `text` as a caller does: counting each byte, stopping at the first error.
std::optional<SyntaxError> scanText(std::string_view text) {
  // A fresh scanner per text, so no error, stack or byte count carries over between cases.
  scanner s;
  s.reset();
  for (unsigned char c : text) {
    // Counting before the step puts the refused byte itself into the recorded offset. For "x",
    // bytes is 1 when error() copies it.
    ++s.bytes;
    // Stops at the first codeError as a real caller must; the returned optional is a copy of the
    // recorded error.
    if (s.step(s, c) == codeError) return s.err;
  }
  // eof steps an extra space, so an error found there names ' ' and carries the full length. For
  // example, "1." gives offset 2.
  if (s.eof() == codeError) return s.err;
  // No byte and no eof reported an error, so the text holds exactly one complete value.
  return std::nullopt;
}

void check(const Case& c) {
  // Labels every failure below with the input text, since the case arrays hold dozens of texts.
  SCOPED_TRACE(c.text);
  // An accepted case has `refused` empty, so this also checks that the scanner reports no error at
  // all.
  EXPECT_EQ(scanText(c.text), c.refused);

  // The prefix shows that compaction appends rather than replaces, and on refusal that it writes
  // nothing.
  std::string dst = "before|";
  const auto err = compact(dst, c.text, true);
  if (c.refused) {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Error(), c.refused->msg);
    // Only the message can agree with the scanner, so the message is what ties the two paths
    // together.
    EXPECT_EQ(err->Offset, 0);  // compaction does not count bytes
    // A refused text leaves no partial output, even when the error comes late, as in "1e+".
    EXPECT_EQ(dst, "before|");
  } else {
    EXPECT_EQ(err, std::nullopt);
    // Acceptance means the prefix followed by exactly the compacted form.
    EXPECT_EQ(dst, "before|" + c.compacted);
  }
}

TEST(Syntax, StandardJson) {
  // Offsets trace the counting caller. "   " reaches eof with bytes at 3. "01" ends the number at
  // '1' and then refuses that same byte in the end-top state, giving offset 2. Bytes from 0x80 are
  // named as U+0080 to U+00FF, so 0xE9 appears as 'é'.
  const Case cases[] = {
      accepts("{ \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"),
      accepts(" true ", "true"),
      accepts("false"),
      accepts("\tnull\r\n", "null"),
      accepts("[ ]", "[]"),
      accepts("{ }", "{}"),
      accepts(R"([{"a":[]},[[{}]]])"),
      accepts(R"("\b\f\n\r\t\\\/\"\u00aF")"),
      accepts("\"caf\xc3\xa9 \x7f \xff\""),  // no UTF-8 check inside strings
      accepts("-0"),
      accepts("1.5e+10"),
      accepts("2E-3"),
      accepts("0.0e0"),
      refuses("", "unexpected end of JSON input", 0),
      refuses("   ", "unexpected end of JSON input", 3),
      refuses("[1", "unexpected end of JSON input", 2),
      refuses("{", "unexpected end of JSON input", 1),
      refuses("\"abc", "unexpected end of JSON input", 4),
      refuses(R"({"a"})", "invalid character '}' after object key", 5),
      refuses(R"({"a" 1})", "invalid character '1' after object key", 6),
      refuses(R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)", 8),
      refuses(R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8),
      refuses("[1,]", "invalid character ']' looking for beginning of value", 4),
      refuses("[1 2]", "invalid character '2' after array element", 4),
      refuses("x", "invalid character 'x' looking for beginning of value", 1),
      refuses("\xe9", "invalid character '\u00e9' looking for beginning of value", 1),
      refuses("\x7f", R"(invalid character '\u007f' looking for beginning of value)", 1),
      refuses("\"a\tb\"", R"(invalid character '\t' in string literal)", 3),
      refuses("\"\x01\"", R"(invalid character '\x01' in string literal)", 2),
      refuses(R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)", 6),
      refuses(R"("\x")", "invalid character 'x' in string escape code", 3),
      refuses("1 2", "invalid character '2' after top-level value", 3),
      refuses("{}x", "invalid character 'x' after top-level value", 3),
      refuses("01", "invalid character '1' after top-level value", 2),
      refuses("-x", "invalid character 'x' in numeric literal", 2),
      refuses(".e1", "invalid character 'e' after decimal point in numeric literal", 2),
      // At the end of input the space fed by eof is the refused byte.
      refuses("1.", "invalid character ' ' after decimal point in numeric literal", 2),
      refuses("1e", "invalid character ' ' in exponent of numeric literal", 2),
      refuses("1e+", "invalid character ' ' in exponent of numeric literal", 3),
      refuses("-", "invalid character ' ' in numeric literal", 1),
      refuses("tru", "invalid character ' ' in literal true (expecting 'e')", 3),
      refuses("tx", "invalid character 'x' in literal true (expecting 'r')", 2),
      refuses("trx", "invalid character 'x' in literal true (expecting 'u')", 3),
      refuses("trux", "invalid character 'x' in literal true (expecting 'e')", 4),
      refuses("fx", "invalid character 'x' in literal false (expecting 'a')", 2),
      refuses("fax", "invalid character 'x' in literal false (expecting 'l')", 3),
      refuses("falx", "invalid character 'x' in literal false (expecting 's')", 4),
      refuses("falsx", "invalid character 'x' in literal false (expecting 'e')", 5),
      refuses("nx", "invalid character 'x' in literal new or null (expecting 'e' or 'u')", 2),
      refuses("nux", "invalid character 'x' in literal null (expecting 'l')", 3),
      refuses("nulx", "invalid character 'x' in literal null (expecting 'l')", 4),
  };
  for (const auto& c : cases) check(c);
}

// Covers unquoted and single-quoted keys, single-quoted strings, a leading '+' or '.', and
// hexadecimal after any integer part.
TEST(Syntax, DialectAtTheCoreLevel) {
  // stateHex ends on any non-hex byte, so "0X" with no digits is accepted. In "0x1G", 'G' ends the
  // number and is then refused after the top-level value, at offset 4. In "'it''s'", the fourth
  // byte closes the string, so the fifth quote is refused at offset 5. Each quote style escapes
  // only its own quote, which is why "\'" and '\"' fail.
  const Case cases[] = {
      // Unquoted and single-quoted keys, single-quoted strings.
      accepts("{a:1}"),
      accepts("{$key_2:1}"),
      accepts("{'a':1}"),
      accepts("{ a : 1 , 'b' : \"x\", \"c\": 'y' }", "{a:1,'b':\"x\",\"c\":'y'}"),
      accepts(R"('say "hi"')"),
      accepts(R"('\'\b\/\uABCD')"),
      // Leading "+" or ".", hexadecimal after any integer part.
      accepts(".5"),
      accepts("+.5"),
      accepts("+1"),
      accepts("-0x1F"),
      accepts("0X"),
      accepts("12x3F"),
      accepts("-5XaB"),
      accepts("[1 , -2.5e3 ,0x ]", "[1,-2.5e3,0x]"),
      refuses("{1a:1}", "invalid character '1' looking for beginning of object key string", 2),
      refuses(R"({"a":b})", "invalid character 'b' looking for beginning of value", 6),
      refuses("'it''s'", R"(invalid character '\'' after top-level value)", 5),
      refuses(R"("\'")", R"(invalid character '\'' in string escape code)", 3),
      refuses(R"('\"')", R"(invalid character '"' in string escape code)", 3),
      refuses("'\x01'", R"(invalid character '\x01' in string literal)", 2),
      refuses(R"('\u1')", R"(invalid character '\'' in \u hexadecimal character escape)", 5),
      refuses("0x1G", "invalid character 'G' after top-level value", 4),
  };
  for (const auto& c : cases) check(c);
}

// Constructor calls, their arguments and the "new" prefix. Argument separators and the closing ')'
// are checked by stateEndValue under inCtorArgs.
TEST(Syntax, ConstructorsAndNew) {
  // The single white-space byte after "new" is part of its literal, so "new\tDate(0)" compacts
  // unchanged while extra spaces collapse to one. A trailing ',' fails at the ')' like "[1,]".
  // ISODate, MinKey and regular expressions are refused after "new" as not starting a value.
  const Case cases[] = {
      accepts("Date()"),
      accepts("Date( 1 )", "Date(1)"),
      accepts("Date (1)", "Date(1)"),
      accepts("new Date(0)"),
      accepts("new   Date(0)", "new Date(0)"),
      accepts("new\tDate(0)"),  // the one white-space byte after new belongs to it
      accepts("NumberLong('5')"),
      accepts("ObjectId('a')"),
      accepts("BinData(0,'AA==')"),
      accepts("Timestamp(1, 2)", "Timestamp(1,2)"),
      accepts("DBRef('c', ObjectId('x'))", "DBRef('c',ObjectId('x'))"),
      accepts("DBPointer('a', ObjectId('b'))", "DBPointer('a',ObjectId('b'))"),
      accepts("Dbref(1)"),
      accepts("RegExp('a','i')"),
      accepts("NumberInt(1)"),
      accepts("{a: new Date(1)}", "{a:new Date(1)}"),
      accepts("ISODate('2000-01-01')"),
      accepts("ISODBRef(1)"),
      accepts("ISODBPointer(1)"),
      accepts("ISODbref(1)"),
      accepts("-ISODate(0)"),
      accepts("[new NumberInt(1), new NumberLong(2), new BinData(0,''), new ObjectId('a')]",
              "[new NumberInt(1),new NumberLong(2),new BinData(0,''),new ObjectId('a')]"),
      accepts("[new RegExp('a'), new Timestamp(1,2), new DBRef('c',1), new DBPointer('c',1), new Dbref(1)]",
              "[new RegExp('a'),new Timestamp(1,2),new DBRef('c',1),new DBPointer('c',1),new Dbref(1)]"),
      accepts("Date(Date(1), [1, NaN], {a: undefined}, /r/i, MinKey, 'x')",
              "Date(Date(1),[1,NaN],{a:undefined},/r/i,MinKey,'x')"),
      refuses("Date(1,)", "invalid character ')' looking for beginning of value", 8),
      refuses("Date 1", "invalid character '1' expected '('", 6),
      refuses("Date(1 2)", "invalid character '2' after constructor argument", 8),
      refuses("Date(1))", "invalid character ')' after top-level value", 8),
      refuses("Date(", "unexpected end of JSON input", 5),
      refuses("Date", "unexpected end of JSON input", 4),
      refuses("newDate(1)", "invalid character 'D' expected space after new keyword", 4),
      refuses("new ISODate(0)", "invalid character 'I' looking for beginning of value", 5),
      refuses("new MinKey", "invalid character 'M' looking for beginning of value", 5),
      refuses("new /a/", "invalid character '/' looking for beginning of value", 5),
      refuses("new NaN", "invalid character 'a' in literal NumberInt or NumberLong (expecting 'u')", 6),
      refuses("nex", "invalid character 'x' in literal new (expecting 'w')", 3),
  };
  for (const auto& c : cases) check(c);
}

// MinKey and MaxKey treat following white space as part of their literal while they wait for an
// optional "()". That is why "MaxKey ( )" keeps its inner spaces when compacted. A bare marker,
// even one followed by trailing spaces, is completed by eof's extra step.
TEST(Syntax, MarkersAndSpecialNumbers) {
  // "-NaN" fails because stateSign accepts only digits, '.' and 'I' after a sign. "Na" and
  // "Infinit" name the space fed by eof, so their offsets equal the text length.
  const Case cases[] = {
      accepts("MinKey()"),
      accepts("MinKey ()"),  // white space of the marker is part of its literal
      accepts("[MinKey, MaxKey()]", "[MinKey,MaxKey()]"),
      accepts("[MaxKey ]"),
      accepts("{a: MinKey}", "{a:MinKey}"),
      accepts("{a: MaxKey ( ) }", "{a:MaxKey ( )}"),
      // A bare marker is complete at the end of the input.
      accepts("MinKey"),
      accepts("MaxKey  "),
      accepts("NaN"),
      accepts("Infinity"),
      accepts("+Infinity"),
      accepts("-Infinity"),
      accepts("undefined"),
      accepts("[NaN , -Infinity , undefined]", "[NaN,-Infinity,undefined]"),
      refuses("MinKey( x)", "invalid character 'x' expecting ')' as next character", 9),
      refuses("MinKey(", "unexpected end of JSON input", 7),
      refuses("MinKey x", "invalid character 'x' after top-level value", 8),
      refuses("-NaN", "invalid character 'N' in numeric literal", 2),
      refuses("Na", "invalid character ' ' in literal NaN (expecting 'N')", 2),
      refuses("Infinit", "invalid character ' ' in literal Infinity (expecting 'y')", 7),
      refuses("undefined(", "invalid character '(' after top-level value", 10),
  };
  for (const auto& c : cases) check(c);
}

// Each keyword state's own message, and the matcher's for the later letters.
TEST(Syntax, KeywordErrors) {
  // Each first letter, and each branch between two keywords, has its own message. Once a keyword
  // is certain, the generated matcher reports "in literal <name> (expecting '<letter>')". For
  // example, in "BinXata" the matcher for BinData expects 'D' and refuses 'X' at offset 4. "ISODx"
  // ends in the Date-or-DBRef branch, so the message names those two keywords.
  const Case cases[] = {
      refuses("Bx", "invalid character 'x' in literal BinData (expecting 'i')", 2),
      refuses("BinXata", "invalid character 'X' in literal BinData (expecting 'D')", 4),
      refuses("Dx", "invalid character 'x' in literal Date or DBRef (expecting 'a' or 'B')", 2),
      refuses("Dax", "invalid character 'x' in literal Date (expecting 't')", 3),
      refuses("Datx", "invalid character 'x' in literal Date (expecting 'e')", 4),
      refuses("DBX", "invalid character 'X' in state DB (expecting 'R or P')", 3),
      refuses("DBRx", "invalid character 'x' in literal DBRef (expecting 'e')", 4),
      refuses("DBPx", "invalid character 'x' in literal DBPointer (expecting 'o')", 4),
      refuses("Dbx", "invalid character 'x' in literal Dbref (expecting 'r')", 3),
      refuses("Dbrex", "invalid character 'x' in literal Dbref (expecting 'f')", 5),
      refuses("Ix", "invalid character 'x' in literal Infinity or ISO (expecting 'n' or 'S')", 2),
      refuses("+Ix", "invalid character 'x' in literal Infinity or ISO (expecting 'n' or 'S')", 3),
      refuses("Inx", "invalid character 'x' in literal Infinity (expecting 'f')", 3),
      refuses("ISx", "invalid character 'x' in literal ISODate (expecting 'O')", 3),
      refuses("ISOx", "invalid character 'x' in literal ISODate (expecting 'D')", 4),
      refuses("ISODx", "invalid character 'x' in literal Date or DBRef (expecting 'a' or 'B')", 5),
      refuses("Mx", "invalid character 'x' in literal MaxKey or MinKey (expecting 'a' or 'i')", 2),
      refuses("Mab", "invalid character 'b' in literal MaxKey (expecting 'x')", 3),
      refuses("Mia", "invalid character 'a' in literal MinKey (expecting 'n')", 3),
      refuses("MinKez", "invalid character 'z' in literal MinKey (expecting 'y')", 6),
      refuses("Nx", "invalid character 'x' in literal NaN or Number (expecting 'a' or 'u')", 2),
      refuses("Nax", "invalid character 'x' in literal NaN (expecting 'N')", 3),
      refuses("Nux", "invalid character 'x' in literal Number (expecting 'm')", 3),
      refuses("NumberX", "invalid character 'X' in literal NumberInt or NumberLong (expecting 'I' or 'L')", 7),
      refuses("NumberIx", "invalid character 'x' in literal NumberInt (expecting 'n')", 8),
      refuses("Ox", "invalid character 'x' in literal ObjectId (expecting 'b')", 2),
      refuses("Rx", "invalid character 'x' in literal RegExp (expecting 'e')", 2),
      refuses("Tx", "invalid character 'x' in literal Timestamp (expecting 'i')", 2),
      refuses("ux", "invalid character 'x' in literal undefined (expecting 'n')", 2),
  };
  for (const auto& c : cases) check(c);
}

// Regular-expression literals and the escapes allowed in their patterns.
TEST(Syntax, RegularExpressions) {
  // Pattern escapes accept '/' and '\'' but not '"' or '.', while a bare '"' inside a pattern is
  // fine. A raw line feed is refused with the pattern's own message. After the closing '/', only
  // option letters continue the literal: "/a/x" ends at 'x', which is refused after the top-level
  // value at offset 4.
  const Case cases[] = {
      accepts("/a+b/gi"),
      accepts("//"),
      accepts("/x/mmsg"),
      accepts(R"(/a\/b\'c\\\bd\u00Ff/)"),
      accepts("/\"/"),
      accepts("[ /a/ , /b/g ]", "[/a/,/b/g]"),
      refuses(R"(/a\.b/)", "invalid character '.' in string escape code", 4),
      refuses(R"(/a\"/)", R"(invalid character '"' in string escape code)", 4),
      refuses("/a\nb/", R"(invalid character '\n' in regular expression literal)", 3),
      refuses(R"(/a\u00G/)", R"(invalid character 'G' in \u hexadecimal character escape)", 7),
      refuses("/a/x", "invalid character 'x' after top-level value", 4),
      refuses("/abc", "unexpected end of JSON input", 4),
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace qtools::json
