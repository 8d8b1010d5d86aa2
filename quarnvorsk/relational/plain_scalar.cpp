// YAML 1.1 resolution of plain scalars, written out by hand: the writer asks
// for every text it writes, so this must stay cheap.
#include "quarnvorsk/relational/plain_scalar.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace qtools::relational {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSign(char c) { return c == '+' || c == '-'; }

// Folds only ASCII A to Z. Every other byte, including non-ASCII, is copied unchanged, so the word
// tests below match only the ASCII spellings.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives true for an empty text, so callers that need at least one character check the size first,
// as every branch of intFormOf does.
template <typename Pred>
bool all(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Case matters here, unlike for booleans: "Null" and "NULL" are null, but "nULL" falls through to
// Text.
bool isNullWord(std::string_view text) { return text == "~" || text == "null" || text == "Null" || text == "NULL"; }

// Both take text already lowered by lower(), so "YES" and "On" match; the one-letter "y" and "n"
// count as booleans too.
bool isTrueWord(const std::string& l) { return l == "y" || l == "yes" || l == "true" || l == "on"; }
bool isFalseWord(const std::string& l) { return l == "n" || l == "no" || l == "false" || l == "off"; }

//! A number's text with every "_" removed and one leading sign set aside.
struct signedText {
  bool negative = false;
  std::string body;
};

// Underscores are dropped before the sign test, so "1_000" gives body "1000". Only the first sign
// is set aside: "--1" keeps body "-1", which neither the integer nor the float forms accept.
signedText splitSign(std::string_view text) {
  signedText out;
  out.body.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.body += c;
  }
  if (!out.body.empty() && isSign(out.body[0])) {
    out.negative = out.body[0] == '-';
    out.body.erase(0, 1);
  }
  return out;
}

//! The base and digits of an unsigned integer form; base 0 when it is none.
struct intForm {
  int base = 0;
  std::string_view digits;
};

// The prefixes are tried in order: "0x"/"0X" is hex, "0o" is octal, then any other leading 0 is
// octal. So "017" is base 8 with digits "17", "09" is no integer, and a lone "0" falls to base 10.
// Every nonzero base comes with at least one digit.
intForm intFormOf(std::string_view u) {
  if (u.size() > 2 && u[0] == '0' && (u[1] == 'x' || u[1] == 'X')) {
    return all(u.substr(2), isHex) ? intForm{16, u.substr(2)} : intForm{};
  }
  if (u.size() > 2 && u[0] == '0' && u[1] == 'o') {
    return all(u.substr(2), isOctal) ? intForm{8, u.substr(2)} : intForm{};
  }
  if (u.size() > 1 && u[0] == '0') {
    return all(u.substr(1), isOctal) ? intForm{8, u.substr(1)} : intForm{};
  }
  if (!u.empty() && all(u, isDigit)) return intForm{10, u};
  return {};
}

// The first-character test rejects texts like "_1" or "x" before splitSign copies them.
bool isIntText(std::string_view text) {
  if (text.empty() || !(isDigit(text[0]) || isSign(text[0]))) return false;
  return intFormOf(splitSign(text).body).base != 0;
}

bool isFloatWord(const std::string& l) {
  return l == ".inf" || l == ".nan" || l == "inf" || l == "infinity" || l == "nan";
}

// Digits, an optional fraction and an optional exponent, with at least one
// digit before the exponent.
bool isDecimalFloat(std::string_view u) {
  // digits counts both integer and fraction digits, so "1.", ".5" and "1e3" pass while "." and
  // ".e3" fail. An exponent needs a digit after its optional sign, so "1e" and "1e+" fail.
  size_t i = 0, digits = 0;
  while (i < u.size() && isDigit(u[i])) ++i, ++digits;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && isDigit(u[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && isSign(u[i])) ++i;
    const size_t start = i;
    while (i < u.size() && isDigit(u[i])) ++i;
    if (i == start) return false;
  }
  return i == u.size();
}

// A leading '.' is allowed for ".inf" and ".nan". The lowered, sign-stripped body then matches
// ".Inf" or "-Infinity", but a bare "inf" or "nan" fails the first-character test and stays Text,
// while "+inf" is a float.
bool isFloatText(std::string_view text) {
  if (text.empty() || !(isDigit(text[0]) || isSign(text[0]) || text[0] == '.')) return false;
  const std::string u = splitSign(text).body;
  return isFloatWord(lower(u)) || isDecimalFloat(u);
}

//! The parts of a date with an optional time and zone.
struct stamp {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::string_view fraction;
  int offsetSeconds = 0;
  bool offsetTooLarge = false;
};

// Reads between `min` and `max` digits at `i` into `out`.
bool readDigits(std::string_view t, size_t& i, size_t min, size_t max, int& out) {
  // i moves past every digit read even when fewer than min were found; each caller then abandons
  // the parse, so that position is never used.
  size_t n = 0;
  out = 0;
  while (i < t.size() && n < max && isDigit(t[i])) out = out * 10 + (t[i++] - '0'), ++n;
  return n >= min;
}

bool expect(std::string_view t, size_t& i, char c) {
  if (i >= t.size() || t[i] != c) return false;
  ++i;
  return true;
}

// A date "yyyy-m-d", optionally followed by "T", "t" or blanks and a time
// "h:mm:ss" with an optional fraction and an optional zone ("Z" or ±h[[:]mm],
// optionally after blanks).
std::optional<stamp> parseStamp(std::string_view t) {
  stamp s;
  size_t i = 0;
  // The year takes exactly four digits, and month and day one or two. So "2001-1-5" matches, while
  // "20011-01-01" fails at the expected '-'.
  if (!readDigits(t, i, 4, 4, s.year) || !expect(t, i, '-') || !readDigits(t, i, 1, 2, s.month) ||
      !expect(t, i, '-') || !readDigits(t, i, 1, 2, s.day)) {
    return std::nullopt;
  }
  // A bare date reads as midnight with offset 0, since stamp starts zeroed.
  if (i == t.size()) return s;
  if (t[i] == 'T' || t[i] == 't') {
    ++i;
  } else if (isBlank(t[i])) {
    while (i < t.size() && isBlank(t[i])) ++i;
  } else {
    return std::nullopt;
  }
  // The hour takes one or two digits but minutes and seconds exactly two, so "1:05:09" matches and
  // "1:5:09" does not.
  if (!readDigits(t, i, 1, 2, s.hour) || !expect(t, i, ':') || !readDigits(t, i, 2, 2, s.minute) ||
      !expect(t, i, ':') || !readDigits(t, i, 2, 2, s.second)) {
    return std::nullopt;
  }
  if (i < t.size() && t[i] == '.') {
    const size_t start = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    s.fraction = t.substr(start, i - start);
  }
  while (i < t.size() && isBlank(t[i])) ++i;
  // Blanks at the very end are refused, so "2001-01-01 1:00:00 " is no timestamp; blanks may only
  // stand before a zone.
  if (i == t.size()) return t.back() == ' ' || t.back() == '\t' ? std::nullopt : std::optional<stamp>(s);
  if (t[i] == 'Z') return i + 1 == t.size() ? std::optional<stamp>(s) : std::nullopt;
  if (!isSign(t[i])) return std::nullopt;
  // The zone is one or two hour digits, then either the end or an optional ':' and exactly two
  // minute digits. "+5", "+0530" and "+05:30" all match.
  const int sign = t[i++] == '-' ? -1 : 1;
  int hours = 0, minutes = 0;
  if (!readDigits(t, i, 1, 2, hours)) return std::nullopt;
  if (i < t.size()) {
    expect(t, i, ':');
    if (!readDigits(t, i, 2, 2, minutes)) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Offset limits are only recorded here, so "+24" still classifies as a timestamp;
  // resolveTimestamp turns the flag into an error.
  s.offsetTooLarge = hours > 23 || minutes > 59;
  s.offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return s;
}

bool isTimestampText(std::string_view text) {
  return !text.empty() && isDigit(text[0]) && parseStamp(text).has_value();
}

const char* kindName(PlainKind kind) {
  switch (kind) {
    case PlainKind::Null: return "null";
    case PlainKind::Bool: return "a boolean";
    case PlainKind::Int: return "an integer";
    case PlainKind::Float: return "a floating-point number";
    case PlainKind::Timestamp: return "a timestamp";
    case PlainKind::Text: break;
  }
  return "a text";
}

Result<bson::Value> resolveInt(std::string_view text) {
  const signedText st = splitSign(text);
  const intForm form = intFormOf(st.body);
  uint64_t magnitude = 0;
  const char* first = form.digits.data();
  const char* last = first + form.digits.size();
  auto [ptr, ec] = std::from_chars(first, last, magnitude, form.base);
  // A negative magnitude may reach 2^63, because int64 reaches -2^63, while a positive one stops
  // at 2^63-1. from_chars reports a magnitude past uint64 through ec.
  const uint64_t limit = st.negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  if (ec != std::errc() || ptr != last || magnitude > limit) return Errorf("the integer %s is out of range", text);
  if (!st.negative) return bson::Value(static_cast<int64_t>(magnitude));
  // The subtraction wraps in unsigned arithmetic, so a magnitude of 5 becomes -5 and 2^63 becomes
  // the int64 minimum without any signed overflow.
  return bson::Value(static_cast<int64_t>(0 - magnitude));
}

Result<bson::Value> resolveFloat(std::string_view text) {
  const signedText st = splitSign(text);
  const std::string l = lower(st.body);
  double d = 0;
  // Infinity takes its sign at the end, so "-.inf" gives negative infinity. NaN returns at once,
  // so "-.nan" reads as the same quiet NaN.
  if (l == ".inf" || l == "inf" || l == "infinity") {
    d = std::numeric_limits<double>::infinity();
  } else if (l == ".nan" || l == "nan") {
    return bson::Value(std::numeric_limits<double>::quiet_NaN());
  } else {
    const char* last = st.body.data() + st.body.size();
    // The body has no sign left, which matters because from_chars refuses a leading '+'. A value
    // past double's range, such as "1e400", comes back as an error.
    auto [ptr, ec] = std::from_chars(st.body.data(), last, d);
    if (ec != std::errc() || ptr != last) return Errorf("the number %s is out of range", text);
  }
  return bson::Value(st.negative ? -d : d);
}

Result<bson::Value> resolveTimestamp(std::string_view text) {
  // Dereferenced without a check: ResolveAs calls this only when ClassifyPlain gave Timestamp,
  // which means parseStamp succeeded on this text.
  const stamp s = *parseStamp(text);
  using namespace std::chrono;
  const year_month_day date{year{s.year}, month{static_cast<unsigned>(s.month)}, day{static_cast<unsigned>(s.day)}};
  // ok() refuses dates such as "2001-02-29" or month 13. Hour 24, minute or second 60 and an
  // offset past 23:59 are refused alongside.
  if (!date.ok() || s.hour > 23 || s.minute > 59 || s.second > 59 || s.offsetTooLarge) {
    return Errorf("the timestamp %s does not exist", text);
  }
  // Days since 1970-01-01, negative for earlier dates.
  const int64_t days = sys_days(date).time_since_epoch().count();
  bson::Time t;
  // The offset is subtracted to reach UTC: "1970-01-02T00:00:00+01:00" gives 86400 - 3600 = 82800
  // seconds, with OffsetSeconds 3600 kept beside it.
  t.UnixSeconds = days * 86400 + s.hour * 3600 + s.minute * 60 + s.second - s.offsetSeconds;
  t.OffsetSeconds = s.offsetSeconds;
  // Each fraction digit is worth a tenth of the one before, starting at 10^8 ns: ".25" adds
  // 200000000 + 50000000. Digits past the ninth are dropped once scale reaches 0.
  int32_t scale = 100000000;
  for (size_t i = 0; i < s.fraction.size() && scale > 0; ++i, scale /= 10) t.Nanos += (s.fraction[i] - '0') * scale;
  return bson::Value(t);
}

}  // namespace

PlainKind ClassifyPlain(std::string_view text) {
  // Null words are matched before any lowering.
  if (isNullWord(text)) return PlainKind::Null;
  // "false" is the longest boolean word, so longer texts skip the lowered copy.
  if (text.size() <= 5) {
    const std::string l = lower(text);
    if (isTrueWord(l) || isFalseWord(l)) return PlainKind::Bool;
  }
  // Int is tested before Float, so "10" and "0x1F" are integers even though "10" also fits the
  // decimal float form.
  if (isIntText(text)) return PlainKind::Int;
  if (isFloatText(text)) return PlainKind::Float;
  if (isTimestampText(text)) return PlainKind::Timestamp;
  return PlainKind::Text;
}

Result<bson::Value> ResolvePlain(std::string_view text) { return ResolveAs(ClassifyPlain(text), text); }

Result<bson::Value> ResolveAs(PlainKind kind, std::string_view text) {
  const PlainKind form = ClassifyPlain(text);
  // An integer form read as Float goes through resolveInt, so "0x10" gives 16.0, and an integer
  // past the int64 range fails here.
  if (kind == PlainKind::Float && form == PlainKind::Int) {
    auto i = resolveInt(text);
    if (!i.ok()) return i.error();
    return bson::Value(static_cast<double>(i->as<int64_t>()));
  }
  // An empty text classifies as Text, so only this case lets it read as null.
  if (kind == PlainKind::Null && text.empty()) return bson::Value(bson::Null{});
  if (kind == PlainKind::Text) return bson::Value(std::string(text));
  // Any other mismatch fails, naming the wanted kind by kindName, such as "an integer" when
  // ResolveAs(Int, "1.5") is asked.
  if (form != kind) return Errorf("cannot read %q as %s", text, kindName(kind));
  switch (kind) {
    case PlainKind::Null: return bson::Value(bson::Null{});
    case PlainKind::Bool: return bson::Value(isTrueWord(lower(text)));
    case PlainKind::Int: return resolveInt(text);
    case PlainKind::Float: return resolveFloat(text);
    case PlainKind::Timestamp: return resolveTimestamp(text);
    case PlainKind::Text: break;
  }
  return bson::Value(std::string(text));
}

}  // namespace qtools::relational
