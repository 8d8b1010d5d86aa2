// JSON strings (see strings.h), and compaction of JSON text with the
// extended scanner (see encode.h). Both copy unchanged runs of bytes in one
// append; only an escaped or dropped byte breaks a run.
#include "common/json/encode.h"

#include <algorithm>

#include "common/json/strings.h"
#include "common/utf8/utf8.h"

namespace qtools::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends "\u00" and the two hex digits of byte `b`.
void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0xF];
}

// Appends the escape of U+2028 or U+2029, given the low hex digit of the code point.
void appendSeparatorEscape(std::string& out, unsigned lowDigit) {
  out += "\\u202";
  out += kHexDigits[lowDigit & 0xF];
}

// Whether an ASCII byte is copied into a JSON string as it is.
bool isSafeInString(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// The escape of an ASCII byte that is not safe in a JSON string. Line feed and
// carriage return have short forms, and tab has one with ShortTab; every
// other control byte and "<", ">", "&" are written as \u00XX.
void appendAsciiEscape(std::string& out, unsigned char b, StringEscapes escapes) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t':
      if (escapes == StringEscapes::ShortTab) {
        out += "\\t";
        return;
      }
      break;
  }
  appendByteEscape(out, b);
}

// Appends `src` from `from` up to `to`: the pending run of unchanged bytes.
void appendRun(std::string& out, std::string_view src, size_t from, size_t to) {
  if (from < to) out.append(src.substr(from, to - from));
}

// Whether the three bytes at `i` are the UTF-8 form of U+2028 or U+2029.
bool isLineSeparatorAt(std::string_view src, size_t i) {
  return static_cast<unsigned char>(src[i]) == 0xE2 && i + 2 < src.size() &&
         static_cast<unsigned char>(src[i + 1]) == 0x80 && (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, StringEscapes escapes) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!isSafeInString(b)) {
        appendRun(out, s, start, i);
        appendAsciiEscape(out, b, escapes);
        start = i + 1;
      }
      ++i;
      continue;
    }
    int32_t cp = 0;
    const size_t len = utf8::Decode(s, i, cp);
    if (len == 0) {
      // Each byte of an ill-formed sequence becomes its own replacement.
      appendRun(out, s, start, i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in script text.
      appendRun(out, s, start, i);
      appendSeparatorEscape(out, static_cast<unsigned>(cp));
      start = i + len;
    }
    i += len;
  }
  appendRun(out, s, start, s.size());
  out += '"';
}

int64_t encodeState::string(std::string_view s) {
  const size_t before = buffer.size();
  // The codec writes tab as it writes every other control byte.
  AppendString(buffer, s, StringEscapes::UnicodeTab);
  return static_cast<int64_t>(buffer.size() - before);
}

int64_t encodeState::stringBytes(std::string_view b) { return string(b); }

std::optional<SyntaxError> compact(std::string& dst, std::string_view src, bool escape) {
  const size_t origLen = dst.size();
  scanner scan;
  scan.reset();
  // src[start, i) is the pending run of bytes to copy unchanged.
  size_t start = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (escape && (c == '<' || c == '>' || c == '&')) {
      appendRun(dst, src, start, i);
      appendByteEscape(dst, c);
      start = i + 1;
    }
    if (isLineSeparatorAt(src, i)) {
      appendRun(dst, src, start, i);
      appendSeparatorEscape(dst, static_cast<unsigned char>(src[i + 2]));
      start = i + 3;
    }
    // The scanner sees the source byte; the escapes change only what is copied.
    const int code = scan.step(scan, c);
    if (code >= codeSkipSpace) {
      if (code == codeError) break;
      // White space between tokens, or a byte after the value: dropped. The
      // run never moves back over bytes already written as an escape.
      appendRun(dst, src, start, i);
      start = std::max(start, i + 1);
    }
  }
  if (scan.eof() == codeError) {
    dst.resize(origLen);
    return scan.err;
  }
  appendRun(dst, src, start, src.size());
  return std::nullopt;
}

}  // namespace qtools::json
