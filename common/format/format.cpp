// Go-style formatting of messages (see format.h).
#include "common/format/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <utf8proc.h>

#include "common/utf8/utf8.h"

namespace qtools::format {
namespace {

// Go type names for the mismatch and extra-argument markers; a Rendered argument is shown only as
// "value".
const char* typeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text: return "string";
    case Arg::Kind::Signed: return "int";
    case Arg::Kind::Unsigned: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::TextList: return "[]string";
    case Arg::Kind::Rendered: return "value";
  }
  return "value";
}

// Two digits per byte, high nibble first: "Az" gives "417a", or "417A" when upper. Empty text
// gives empty output.
std::string hexOf(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// A 64-bit value needs at most 16 hex digits, so 32 bytes hold it together with the terminator.
std::string hexOfNumber(uint64_t n, bool upper) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(n));
  return buf;
}

// Go's slice form: the elements a and b give [a b]. When quoted, each element goes through Quote,
// giving ["a" "b"]. An empty list gives [].
std::string listText(const std::vector<std::string>& list, bool quoted) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += quoted ? Quote(list[i]) : list[i];
  }
  return out + "]";
}

// The %v text of an argument.
std::string defaultText(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text:
    case Arg::Kind::Rendered: return a.text();
    case Arg::Kind::Signed: return std::to_string(a.asSigned());
    case Arg::Kind::Unsigned: return std::to_string(a.asUnsigned());
    case Arg::Kind::Float: return FormatFloat(a.asFloat());
    // A Bool is read through asUnsigned, and any nonzero value is true.
    case Arg::Kind::Bool: return a.asUnsigned() ? "true" : "false";
    case Arg::Kind::TextList: return listText(a.list(), false);
  }
  return {};
}

// For example, %d applied to the text abc gives %!d(string=abc).
std::string badVerb(char verb, const Arg& a) {
  return std::string("%!") + verb + "(" + typeName(a) + "=" + defaultText(a) + ")";
}

// Renders one argument for one verb, or the marker for a mismatch.
std::string render(char verb, const Arg& a) {
  using K = Arg::Kind;
  // %v accepts every kind. Each other verb accepts only the kinds checked under it and otherwise
  // yields the bad-verb marker with the argument's default text.
  switch (verb) {
    case 'v': return defaultText(a);
    case 's':
      if (a.kind() == K::Text || a.kind() == K::Rendered || a.kind() == K::TextList) return defaultText(a);
      return badVerb(verb, a);
    case 'd':
      if (a.kind() == K::Signed || a.kind() == K::Unsigned) return defaultText(a);
      return badVerb(verb, a);
    case 'q':
      if (a.kind() == K::Text || a.kind() == K::Rendered) return Quote(a.text());
      if (a.kind() == K::TextList) return listText(a.list(), true);
      return badVerb(verb, a);
    case 'x':
    case 'X': {
      const bool upper = verb == 'X';
      if (a.kind() == K::Text || a.kind() == K::Rendered) return hexOf(a.text(), upper);
      if (a.kind() == K::Unsigned) return hexOfNumber(a.asUnsigned(), upper);
      if (a.kind() == K::Signed) {
        const int64_t n = a.asSigned();
        // Negation is done in unsigned arithmetic so that INT64_MIN does not overflow: -255 gives
        // "-ff", and INT64_MIN gives "-8000000000000000".
        if (n >= 0) return hexOfNumber(n, upper);
        std::string out = "-";
        return out += hexOfNumber(0 - static_cast<uint64_t>(n), upper);
      }
      return badVerb(verb, a);
    }
    case 'g':
      if (a.kind() == K::Float) return FormatFloat(a.asFloat());
      return badVerb(verb, a);
    default: return badVerb(verb, a);
  }
}

// All five flags are skipped over, but only "-" (pad on the right) and "0" (pad with zeros) change
// the output.
bool isFlag(char c) { return c == '-' || c == '+' || c == '#' || c == ' ' || c == '0'; }

// Width counts bytes, not characters. For "42" at width 5: right-aligned gives "   42", zero gives
// "00042", left gives "42   ", and left wins over zero. Text already at least as wide is returned
// unchanged.
std::string pad(std::string text, size_t width, bool left, bool zero) {
  if (text.size() >= width) return text;
  const size_t fill = width - text.size();
  if (left) return text + std::string(fill, ' ');
  return std::string(fill, zero ? '0' : ' ') + text;
}

}  // namespace

// Walks the pattern once, copying plain bytes and consuming one argument per verb except "%%".
// Arguments left over are reported at the end.
std::string FormatArgs(std::string_view pattern, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t j = i + 1;
    bool left = false, zero = false;
    for (; j < pattern.size() && isFlag(pattern[j]); ++j) {
      if (pattern[j] == '-') left = true;
      if (pattern[j] == '0') zero = true;
    }
    size_t width = 0;
    // A leading 0 was already taken as a flag, so "%05d" means zero padding with width 5.
    for (; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j) width = width * 10 + (pattern[j] - '0');
    // A pattern that ends inside a directive, such as "abc%" or "%5", gets the marker and output
    // stops there.
    if (j >= pattern.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = pattern[j];
    i = j;
    // "%%" consumes no argument and ignores any width.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // More verbs than arguments: "%d %d" with the single argument 1 gives "1 %!d(MISSING)".
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += pad(render(verb, args[next++]), width, left, zero);
  }
  // Arguments left over are listed with their types: "%d" with 1 and the text x gives "1%!(EXTRA
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(typeName(args[k])) + "=" + defaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

namespace {

// Printable as Go counts it: letters, marks, numbers, punctuation, symbols
// and the ASCII space. Other spaces, format characters (zero-width ones, the
// byte order mark), controls, private-use and unassigned code points are not,
// so that %q shows them rather than something that reads as nothing.
bool isPrintable(int32_t cp) {
  // ASCII is decided directly: 0x20 through 0x7E are printable.
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

// C0 and C1 controls and DEL: what a terminal may take as a command.
bool isControl(int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void appendEscapedByte(std::string& out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out += buf;
}

// The backslash escape of a code point that is not shown as itself: Go's
// short form where a control has one, else \x, \u or \U with its number.
void appendEscape(std::string& out, int32_t cp) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (cp < 0x80) {
    appendEscapedByte(out, static_cast<unsigned char>(cp));
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, cp <= 0xFFFF ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

// Wraps the text in double quotes while decoding UTF-8 one code point at a time. Where Decode
// returns 0, that single byte is escaped as \x with two digits and decoding resumes at the next
// byte. Quotes and backslashes gain a backslash, so a"b becomes "a\"b".
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    int32_t cp = 0;
    const size_t len = utf8::Decode(text, i, cp);
    if (len == 0) {
      appendEscapedByte(out, static_cast<unsigned char>(text[i++]));
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, len));
    } else {
      appendEscape(out, cp);
    }
    i += len;
  }
  return out + "\"";
}

// Unlike Quote, this adds no quotes and keeps quotes, backslashes, tab, newline and every
// non-control character as written; only the other controls are escaped.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int32_t cp = 0;
    const size_t len = utf8::Decode(text, i, cp);
    if (len == 0) {
      // A byte outside UTF-8; an 8-bit terminal reads 0x80 to 0x9F as C1 controls.
      const auto byte = static_cast<unsigned char>(text[i++]);
      if (isControl(byte)) {
        appendEscapedByte(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    if (isControl(cp) && cp != '\t' && cp != '\n') {
      appendEscape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then Go's %g choice between plain and
  // exponent notation: exponent when it is below -4 or at least 6.
  char buf[64];
  // Scientific notation with no precision gives the shortest digits that read back as the same
  // double; for example, 1234567.0 gives "1.234567e+06".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  // Exponent notation is used below -4 or from 6 up. 1234567.0 stays "1.234567e+06", 1e-5 becomes
  // "1e-05" because the exponent always gets at least two digits, and 1e21 gives "1e+21".
  if (exp < -4 || exp >= 6) {
    const char sign = exp < 0 ? '-' : '+';
    const int absExp = exp < 0 ? -exp : exp;
    return mantissa + "e" + sign + (absExp < 10 ? "0" : "") + std::to_string(absExp);
  }
  // Otherwise fixed notation with the shortest digits: 100000.0 gives "100000", and 0.0001 gives
  // "0.0001".
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace qtools::format
