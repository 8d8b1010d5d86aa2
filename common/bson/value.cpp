// The dynamic value (see value.h).
#include "common/bson/value.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace qtools::bson {

// The constructors for the container kinds and for code with a scope move their argument into the
// variant, so building a value from a temporary document or array does not copy its elements.
Value::Value(D v) : v_(std::move(v)) {}
Value::Value(Array v) : v_(std::move(v)) {}
Value::Value(Map v) : v_(std::move(v)) {}
Value::Value(CodeWithScope v) : v_(std::move(v)) {}

// Defaulted here rather than inline, so the visit over all 24 alternatives is compiled once; an
// inline definition in value.h would bring that cost back to every file that includes it.
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// Variant equality holds only when both hold the same alternative and the held values are equal,
// so int32 1 differs from int64 1, and documents compare element by element in stored order, names
// included.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// The scope compares as an ordered document, so the same fields in another order make the two
// unequal.
bool CodeWithScope::operator==(const CodeWithScope& other) const {
  return Code == other.Code && Scope == other.Scope;
}

// Each byte gives two digits, high nibble first: the byte 0xA0 gives "a0", so the 12 bytes always
// give 24 characters.
std::string ObjectId::Hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// A linear scan in stored order, so with repeated names only the first is found; the pointer
// points into `doc` and is invalid once `doc` is resized or destroyed.
const Value* Lookup(const D& doc, std::string_view name) {
  for (const auto& e : doc) {
    if (e.Name == name) return &e.Val;
  }
  return nullptr;
}

// Only binary values pass a real subtype; every other kind passes 0, which KindName ignores for
// them.
std::string TypeName(const Value& v) {
  return std::string(KindName(v.kind(), v.is<Binary>() ? v.as<Binary>().Kind : 0));
}

std::string_view KindName(Kind kind, uint8_t binarySubtype) {
  switch (kind) {
    case Kind::Null: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int32: return "int";
    case Kind::Int64: return "int64";
    case Kind::Uint32: return "uint32";
    case Kind::Double: return "float64";
    case Kind::String: return "string";
    case Kind::Document: return "bson.D";
    case Kind::Array: return "[]interface {}";
    case Kind::Map: return "map[interface {}]interface {}";
    // Subtypes 0x00 and 0x02 (the subtype that carries its own inner length) read as plain bytes;
    // any other subtype keeps the binary wrapper name.
    case Kind::Binary: return binarySubtype == 0x00 || binarySubtype == 0x02 ? "[]uint8" : "bson.Binary";
    case Kind::ObjectId: return "bson.ObjectId";
    case Kind::DateTime: return "time.Time";
    case Kind::RegEx: return "bson.RegEx";
    case Kind::DBPointer: return "bson.DBPointer";
    case Kind::JavaScript: return "bson.JavaScript";
    case Kind::Symbol: return "bson.Symbol";
    case Kind::CodeWithScope: return "bson.JavaScript";
    case Kind::Timestamp: return "bson.QuarnTimestamp";
    case Kind::Undefined: return "bson.undefined";
    case Kind::MinKey:
    case Kind::MaxKey: return "bson.orderKey";
    case Kind::Time: return "time.Time";
    case Kind::Bytes: return "[]uint8";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "unknown";
}

namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 2.5 gives "2.5".
std::string doubleText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// `subMillis` must already lie in 0 to 999; seconds -2 with 500 millis give
// "1969-12-31T23:59:58.500Z".
std::string utcText(int64_t unixSeconds, int64_t subMillis, bool millis) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03" PRId64, subMillis);
    out += buf;
  }
  return out + "Z";
}

}  // namespace

// Elements are written as name:value joined by single blanks, with no quotes, and an empty
// document gives "{}".
std::string FormatValue(const D& doc) {
  std::string out = "{";
  for (size_t i = 0; i < doc.size(); ++i) {
    if (i > 0) out += " ";
    out += doc[i].Name + ":" + FormatValue(doc[i].Val);
  }
  return out + "}";
}

std::string FormatValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return v.as<bool>() ? "true" : "false";
    case Kind::Int32: return std::to_string(v.as<int32_t>());
    case Kind::Int64: return std::to_string(v.as<int64_t>());
    case Kind::Uint32: return std::to_string(v.as<uint32_t>());
    case Kind::Double: return doubleText(v.as<double>());
    // Strings are not quoted, so the string "1" and the int32 1 render alike.
    case Kind::String: return v.as<std::string>();
    case Kind::Document: return FormatValue(v.as<D>());
    case Kind::Array: {
      std::string out = "[";
      const auto& a = v.as<Array>();
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(a[i]);
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "map[";
      const auto& m = v.as<Map>();
      for (size_t i = 0; i < m.size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(m[i].first);
        out += ':';
        out += FormatValue(m[i].second);
      }
      return out + "]";
    }
    case Kind::Binary: {
      const auto& b = v.as<Binary>();
      // Only the subtype and the length are shown, never the data.
      return "Binary(" + std::to_string(b.Kind) + ", " + std::to_string(b.Data.size()) + " bytes)";
    }
    case Kind::ObjectId: return "ObjectId(\"" + v.as<ObjectId>().Hex() + "\")";
    case Kind::DateTime: {
      const int64_t ms = v.as<DateTime>().Millis;
      // Division truncates toward zero, so -1500 ms gives -1 s and -500; the step below floors
      // that to -2 s and 500 ms.
      int64_t secs = ms / 1000, rem = ms % 1000;
      if (rem < 0) secs -= 1, rem += 1000;
      return utcText(secs, rem, true);
    }
    case Kind::RegEx: return "/" + v.as<RegEx>().Pattern + "/" + v.as<RegEx>().Options;
    case Kind::DBPointer: return "DBPointer(" + v.as<DBPointer>().Namespace + ", " + v.as<DBPointer>().Id.Hex() + ")";
    case Kind::JavaScript: return v.as<JavaScript>().Code;
    case Kind::Symbol: return v.as<Symbol>().Name;
    case Kind::CodeWithScope: return v.as<CodeWithScope>().Code + " " + FormatValue(v.as<CodeWithScope>().Scope);
    case Kind::Timestamp: {
      const uint64_t t = v.as<QuarnTimestamp>().Value;
      // The value (5 << 32) | 7 renders as "Timestamp(5, 7)".
      return "Timestamp(" + std::to_string(t >> 32) + ", " + std::to_string(t & 0xFFFFFFFFu) + ")";
    }
    case Kind::Undefined: return "undefined";
    case Kind::MinKey: return "MinKey";
    case Kind::MaxKey: return "MaxKey";
    // Nanoseconds and the zone offset are dropped; only the UTC second is shown.
    case Kind::Time: return utcText(v.as<Time>().UnixSeconds, 0, false);
    case Kind::Bytes: return v.as<Bytes>().Data;
  }
  return {};
}

}  // namespace qtools::bson
