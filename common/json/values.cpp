// The extended value types' text forms, number conversions and descriptors
// (see values.h).
#include "common/json/values.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/base64/base64.h"
#include "common/format/format.h"
#include "common/json/describe.h"
#include "common/json/floats.h"
#include "common/json/marshal.h"

namespace qtools::json {

using format::Sprintf;

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Writes two digits per byte, high nibble first, so the result is twice the input length; with
// kUpperHex the byte 0x2A gives "2A" (2 from the top nibble, A from 10 in the low one).
std::string hexText(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Widened through unsigned char so a byte above 0x7F shifts to a top nibble in 0..15 and stays
    // inside the table even where char is signed.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// BinData

std::string BinData::String() const {
  auto decoded = base64::Decode(Base64, "\r\n");
  // A payload that fails to decode as Base64 yields empty text rather than an error, since String
  // has no way to report one.
  if (!decoded) return "";
  std::string_view payload = *decoded;
  // Subtype 2 carries the payload's length in its first four bytes.
  if (Type == 2) {
    // Checked before remove_prefix, which must not be asked to drop more characters than the view
    // holds; a subtype-2 payload shorter than four bytes therefore prints as empty.
    if (payload.size() < 4) return "";
    payload.remove_prefix(4);
  }
  return hexText(payload, kUpperHex);
}

Result<std::string> BinData::MarshalJSON() const {
  // The subtype byte is wrapped in a one-character view so hexText renders it as two lower-case
  // digits: Type 5 gives "05", Type 0x80 gives "80"; the trailing NUL lies outside the view.
  const char subtype[] = {static_cast<char>(Type), '\0'};
  return Sprintf("{ \"$binary\": \"%v\", \"$type\": \"%v\" }", Base64, hexText(std::string_view(subtype, 1), kLowerHex));
}

// ---------------------------------------------------------------------------
// Date

namespace {

// The millisecond count of 3000-12-31T23:59:59Z, the first instant not written as text.
constexpr int64_t kFirstUnformattable = 32535215999000;

// Truncating division corrected down by one when there is a remainder and the signs differ, which
// gives the floor: floorDiv(-1, 1000) is 0 - 1 = -1, while floorDiv(-1000, 1000) stays -1 because
// the remainder is 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

//! A calendar date in the proleptic Gregorian calendar.
struct civilDate {
  int64_t year;
  unsigned month, day;
};

// The date `days` days after 1970-01-01.
civilDate civilFromDays(int64_t days) {
  // Shifts the count so day 0 is the 1st of March of year 0, 719468 days before 1970-01-01; years
  // then run March to February, which puts any leap day last. era counts whole 400-year cycles of
  // 146097 days, floored so negative days still leave doe in 0..146096. Traced for days = 0: z =
  // 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, day 1, month 1, year 369 + 1600
  // + 1 = 1970.
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Gives the year of the era, 0..399; the quotients take out leap days (every fourth year, less
  // centuries, plus the cycle's last day) so that dividing by 365 never overshoots.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month index is counted from March, 0..11; doy 0 gives 0 and doy 31, the 1st of April,
  // gives (155 + 2) / 153 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began in the previous calendar year,
  // hence the +1.
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The year with at least four digits, a minus sign before year 0.
std::string yearText(int64_t year) {
  // The magnitude is taken in unsigned arithmetic, so negating a negative year cannot overflow a
  // signed value.
  std::string digits = std::to_string(year < 0 ? -static_cast<uint64_t>(year) : static_cast<uint64_t>(year));
  // Padded to four digits: year 5 gives "0005" and year -44 gives "-0044"; longer years keep all
  // their digits.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return year < 0 ? "-" + digits : digits;
}

// 2016-03-01T14:05:09.123Z: the instant in UTC, its milliseconds split off by flooring.
std::string dateText(int64_t millis) {
  // Remainders taken the floored way, without a product that could overflow at the range's ends.
  const int64_t secs = floorDiv(millis, 1000);
  // With millis = -1: secs = -1, ms = 999, days = -1, sod = 86399, giving
  // 1969-12-31T23:59:59.999Z.
  const int64_t ms = (millis % 1000 + 1000) % 1000;
  const int64_t days = floorDiv(secs, 86400);
  const int64_t sod = (secs % 86400 + 86400) % 86400;
  const civilDate d = civilFromDays(days);
  // The part after the year is 20 characters plus its NUL, since month, day and the time fields
  // are bounded by the remainders above.
  char rest[32];
  std::snprintf(rest, sizeof rest, "-%02u-%02uT%02d:%02d:%02d.%03dZ", d.month, d.day, static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), static_cast<int>(ms));
  return yearText(d.year) + rest;
}

}  // namespace

// Only an upper bound is checked, so instants before 1970 and dates before year 0 are still
// written as text.
bool Date::isFormatable() const { return Millis < kFirstUnformattable; }

std::string Date::String() const {
  if (isFormatable()) return dateText(Millis);
  // Both MarshalJSON branches return Sprintf text, so the result holds a value here, and a late
  // date prints in its $numberLong form.
  return MarshalJSON().value();
}

Result<std::string> Date::MarshalJSON() const {
  if (isFormatable()) return Sprintf("{ \"$date\": \"%v\" }", dateText(Millis));
  return Sprintf("{ \"$date\": { \"$numberLong\" : \"%v\" }}", Millis);
}

// ---------------------------------------------------------------------------
// DBRef and DBPointer

std::string DBRef::String() const {
  // Id goes in through %v as its default text rather than as JSON, and $db is written even when
  // Database is empty, unlike in MarshalJSON.
  return Sprintf("{ \"$ref\": \"%v\", \"$id\": %v, \"$db\": \"%v\" }", Collection, Id, Database);
}

Result<std::string> DBRef::MarshalJSON() const {
  auto id = Marshal(Id);
  if (!id) return id.error();
  std::string out = Sprintf("{ \"$ref\": \"%v\", \"$id\": ", Collection) + *id;
  // The $db member is appended only for a non-empty Database; without it the object closes
  // straight after the id.
  if (!Database.empty()) out += Sprintf(", \"$db\": \"%v\" ", Database);
  return out + "}";
}

std::string DBPointer::String() const {
  // Id is rendered through objectIdText rather than marshalled, so this form cannot fail.
  return Sprintf("{ \"$ref\": \"%v\", \"$id\": %v }", Namespace, objectIdText(Id));
}

Result<std::string> DBPointer::MarshalJSON() const {
  // Id is wrapped in Any to go through the generic Marshal; its text is placed inside a $oid
  // object, and the two closing braces end that object and the outer one.
  auto id = Marshal(Any::Of(Id));
  if (!id) return id.error();
  return Sprintf("{ \"$ref\": \"%v\", \"$id\": { \"$oid\" : ", Namespace) + *id + "}}";
}

// ---------------------------------------------------------------------------
// The markers and the numbers

std::string MinKey::String() const { return "$MinKey"; }
Result<std::string> MinKey::MarshalJSON() const { return std::string("{ \"$minKey\": 1 }"); }

std::string MaxKey::String() const { return "$MaxKey"; }
Result<std::string> MaxKey::MarshalJSON() const { return std::string("{ \"$maxKey\": 1 }"); }

std::string NumberInt::String() const { return std::to_string(Int); }
// Written bare, whereas NumberLong quotes its value inside $numberLong: Int = -7 there gives {
// "$numberLong": "-7" }.
Result<std::string> NumberInt::MarshalJSON() const { return std::to_string(Int); }

std::string NumberLong::String() const { return std::to_string(Int); }
Result<std::string> NumberLong::MarshalJSON() const { return Sprintf("{ \"$numberLong\": \"%v\" }", Int); }

Result<std::string> NumberFloat::MarshalJSON() const {
  // Infinities and NaN are caught first, so formatFloat only sees finite values and these come out
  // as bare words.
  if (std::isinf(Float)) return std::string(Float > 0 ? "+Infinity" : "-Infinity");
  if (std::isnan(Float)) return std::string("NaN");
  FloatText buf;
  // With Float = 3 the shortest text "3" gains ".0" below, while 2.5 is kept as it is and a text
  // containing 'e' is never extended.
  std::string out(formatFloat(buf, Float, 64));
  // A whole number keeps a fractional part, so that it reads back as a double.
  if (std::trunc(Float) == Float && out.find('e') == std::string::npos) out += ".0";
  return out;
}

std::string ObjectId::String() const { return Sprintf("ObjectId(%v)", Hex); }
Result<std::string> ObjectId::MarshalJSON() const { return Sprintf("{ \"$oid\": \"%v\" }", Hex); }

std::string RegExp::String() const { return Sprintf("/%v/%v", Pattern, Options); }

Result<std::string> RegExp::MarshalJSON() const {
  // Only Pattern passes through Marshal, as a JSON string, and its error is returned; Options is
  // placed between quotes unchanged.
  auto pattern = Marshal(Any::Of(Pattern));
  if (!pattern) return pattern.error();
  return Sprintf("{ \"$regex\": %v, \"$options\": \"%v\" }", *pattern, Options);
}

std::string Timestamp::String() const {
  return Sprintf("{ \"$timestamp\": { \"t\": %v, \"i\": %v } }", Seconds, Increment);
}
// Shares String's text, so it never fails.
Result<std::string> Timestamp::MarshalJSON() const { return String(); }

std::string Undefined::String() const { return "{ \"$undefined\": true }"; }
Result<std::string> Undefined::MarshalJSON() const { return String(); }

// ---------------------------------------------------------------------------
// Number conversions

bool isHexPrefix(std::string_view text) {
  // Needs more than two characters, so a bare "0x" is not a hex prefix while "0x1" is; a leading
  // sign is stripped and the rest tested again. The characters after 0x are not checked here;
  // readMagnitude rejects any that are not hex digits.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return true;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return isHexPrefix(text.substr(1));
  return false;
}

namespace {

Error syntaxError(std::string_view text) { return Errorf("parsing %q: invalid syntax", text); }
Error rangeError(std::string_view text) { return Errorf("parsing %q: value out of range", text); }

//! An unsigned magnitude read from digits, or why not.
struct magnitude {
  uint64_t value = 0;
  bool syntax = false;    // not a number
  bool overflow = false;  // beyond 64 bits
};

// Reads all of `digits` in decimal, or in hex after its 0x or 0X when `hex` is set.
magnitude readMagnitude(std::string_view digits, bool hex) {
  // Drops exactly two characters, so when hex is set the caller must pass text that starts with 0x
  // or 0X, with any sign already removed.
  if (hex) digits.remove_prefix(2);
  magnitude m;
  // Empty digits, for instance from "-" alone, are a syntax error rather than zero.
  if (digits.empty()) return {0, true, false};
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, m.value, hex ? 16 : 10);
  // from_chars takes a leading minus sign for no unsigned type, so any sign left here is a syntax error.
  if (ptr != end || ec == std::errc::invalid_argument) return {0, true, false};
  // On overflow from_chars still consumes every digit, so ptr reaches end and only ec reports it;
  // the callers test overflow before they use the value.
  if (ec == std::errc::result_out_of_range) m.overflow = true;
  return m;
}

}  // namespace

Conversion<int64_t> Number::Int64() const {
  // Hex is detected on the full text, because isHexPrefix looks past a sign itself; the sign is
  // then removed before the digits are read.
  const bool hex = isHexPrefix(Text);
  std::string_view rest = Text;
  const bool negative = !rest.empty() && rest[0] == '-';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  const magnitude m = readMagnitude(rest, hex);
  if (m.syntax) return {0, syntaxError(Text)};
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (m.overflow || m.value > kMax + 1) return {std::numeric_limits<int64_t>::min(), rangeError(Text)};
    // The negation is done in unsigned arithmetic: "-9223372036854775808" reads 2^63, one past
    // kMax, and 0 - 2^63 converts to the int64 minimum; one more gives a range error.
    return {static_cast<int64_t>(0 - m.value), std::nullopt};
  }
  // A '+' was stripped above, so "+0x10" gives 16; anything past kMax returns the int64 maximum
  // with a range error.
  if (m.overflow || m.value > kMax) return {std::numeric_limits<int64_t>::max(), rangeError(Text)};
  return {static_cast<int64_t>(m.value), std::nullopt};
}

Conversion<uint64_t> Number::Uint64() const {
  // The text is read with its sign in place, and from_chars accepts neither + nor - here, so a
  // signed text is a syntax error.
  const magnitude m = readMagnitude(Text, isHexPrefix(Text));
  if (m.syntax) return {0, syntaxError(Text)};
  if (m.overflow) return {std::numeric_limits<uint64_t>::max(), rangeError(Text)};
  return {m.value, std::nullopt};
}

Conversion<int32_t> Number::Int32() const {
  auto n = Int64();
  // Int64's value is cut to its low 32 bits through unsigned casts: "-1" stays -1, and
  // "4294967297" gives 1 with no error, since Int64 reported none.
  return {static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n.Value))), std::move(n.Err)};
}

Conversion<uint32_t> Number::Uint32() const {
  auto n = Uint64();
  return {static_cast<uint32_t>(n.Value), std::move(n.Err)};
}

Conversion<uint8_t> Number::Uint8() const {
  auto n = Uint64();
  // "300" gives 44 (300 - 256) with no error; only Uint64's own syntax or range error is passed
  // on.
  return {static_cast<uint8_t>(n.Value), std::move(n.Err)};
}

namespace {

// Only `a` is lowered, so `b` must already be lower case, as each literal passed to it is.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// Whether `s` is a decimal number: an optional sign, digits with an optional
// fraction (or a fraction alone), and an optional exponent with digits.
bool isDecimalFloat(std::string_view s) {
  // Accepts "1.", ".5" and "-2e+3"; rejects ".", "e5", "1e" and the empty text. Hex forms, inf and
  // nan never pass, which limits strtod below to plain decimal.
  size_t i = s.starts_with('+') || s.starts_with('-') ? 1 : 0;
  const size_t intEnd = skipDigits(s, i);
  size_t end = intEnd;
  bool digits = intEnd > i;
  if (end < s.size() && s[end] == '.') {
    const size_t fracEnd = skipDigits(s, end + 1);
    digits = digits || fracEnd > end + 1;
    end = fracEnd;
  }
  if (!digits) return false;
  if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
    size_t e = end + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    const size_t expEnd = skipDigits(s, e);
    if (expEnd == e) return false;
    end = expEnd;
  }
  return end == s.size();
}

}  // namespace

Conversion<double> Number::Float64() const {
  std::string_view word = Text;
  const bool negative = word.starts_with('-');
  if (word.starts_with('+') || word.starts_with('-')) word.remove_prefix(1);
  // Matched on the text with its sign removed, so "-Inf" and "+INFINITY" give signed infinities.
  if (equalsIgnoringCase(word, "inf") || equalsIgnoringCase(word, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return {negative ? -inf : inf, std::nullopt};
  }
  // Matched on the full text, so a signed nan falls through to the decimal check and is a syntax
  // error.
  if (equalsIgnoringCase(Text, "nan")) return {std::numeric_limits<double>::quiet_NaN(), std::nullopt};
  if (!isDecimalFloat(Text)) return {0, syntaxError(Text)};
  // The text is checked, so strtod reads exactly it; overflow gives an
  // infinity with a range error, while an underflow is no error.
  errno = 0;
  const double f = std::strtod(Text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(f)) return {f, rangeError(Text)};
  return {f, std::nullopt};
}

// ---------------------------------------------------------------------------
// Descriptors

namespace {

template <typename T>
Methods textAndJSON() {
  // MarshalText is left empty; NumberFloat and Number, which have only one of the two methods, set
  // their entry directly instead.
  return {.MarshalJSON = callMarshalJSON<T>, .MarshalText = {}, .String = callString<T>};
}

}  // namespace

void TypeInfo<BinData>::Describe(TypeShape& s) {
  // Described as a record of its two members under these field names, then given its own String
  // and MarshalJSON.
  describeRecord<BinData>(s, "json.BinData", {memberField<&BinData::Type>("Type"), memberField<&BinData::Base64>("Base64")});
  s.own = textAndJSON<BinData>();
}

void TypeInfo<Date>::Describe(TypeShape& s) {
  // Described as a named basic value over its single Millis member.
  describeNamedBasic<&Date::Millis>(s, "json.Date");
  s.own = textAndJSON<Date>();
}

void TypeInfo<ISODate>::Describe(TypeShape& s) { describeNamedBasic<&ISODate::Text>(s, "json.ISODate"); }

void TypeInfo<DBRef>::Describe(TypeShape& s) {
  describeRecord<DBRef>(s, "json.DBRef",
                        {memberField<&DBRef::Collection>("Collection"), memberField<&DBRef::Id>("Id"),
                         memberField<&DBRef::Database>("Database")});
  s.own = textAndJSON<DBRef>();
}

void TypeInfo<DBPointer>::Describe(TypeShape& s) {
  describeRecord<DBPointer>(s, "json.DBPointer",
                            {memberField<&DBPointer::Namespace>("Namespace"), memberField<&DBPointer::Id>("Id")});
  s.own = textAndJSON<DBPointer>();
}

void TypeInfo<MinKey>::Describe(TypeShape& s) {
  // The markers are records with no fields, so only their methods carry their text.
  describeRecord<MinKey>(s, "json.MinKey", {});
  s.own = textAndJSON<MinKey>();
}

void TypeInfo<MaxKey>::Describe(TypeShape& s) {
  describeRecord<MaxKey>(s, "json.MaxKey", {});
  s.own = textAndJSON<MaxKey>();
}

void TypeInfo<NumberInt>::Describe(TypeShape& s) {
  describeNamedBasic<&NumberInt::Int>(s, "json.NumberInt");
  s.own = textAndJSON<NumberInt>();
}

void TypeInfo<NumberLong>::Describe(TypeShape& s) {
  describeNamedBasic<&NumberLong::Int>(s, "json.NumberLong");
  s.own = textAndJSON<NumberLong>();
}

void TypeInfo<NumberFloat>::Describe(TypeShape& s) {
  describeNamedBasic<&NumberFloat::Float>(s, "json.NumberFloat");
  // NumberFloat declares no String, so only MarshalJSON is set on s.own.
  s.own.MarshalJSON = callMarshalJSON<NumberFloat>;
}

void TypeInfo<ObjectId>::Describe(TypeShape& s) {
  describeNamedBasic<&ObjectId::Hex>(s, "json.ObjectId");
  s.own = textAndJSON<ObjectId>();
}

void TypeInfo<RegExp>::Describe(TypeShape& s) {
  describeRecord<RegExp>(s, "json.RegExp", {memberField<&RegExp::Pattern>("Pattern"), memberField<&RegExp::Options>("Options")});
  s.own = textAndJSON<RegExp>();
}

void TypeInfo<Timestamp>::Describe(TypeShape& s) {
  describeRecord<Timestamp>(s, "json.Timestamp",
                            {memberField<&Timestamp::Seconds>("Seconds"), memberField<&Timestamp::Increment>("Increment")});
  s.own = textAndJSON<Timestamp>();
}

void TypeInfo<Undefined>::Describe(TypeShape& s) {
  describeRecord<Undefined>(s, "json.Undefined", {});
  s.own = textAndJSON<Undefined>();
}

void TypeInfo<Number>::Describe(TypeShape& s) {
  describeNamedBasic<&Number::Text>(s, "json.Number");
  // Only String is set, as Number has no MarshalJSON.
  s.own.String = callString<Number>;
}

}  // namespace qtools::json
