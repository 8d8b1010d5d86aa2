// The system's one dynamic value: what BSON decoding delivers for a document
// value, what the YAML reader delivers for an untyped position, and what the
// converters and encoders take. A value carries its kind; an ordered document
// (`D`) is a list of (name, value) pairs in stored order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qtools::bson {

class Value;
struct DocElem;

//! An ordered document: its elements in stored order; names may repeat.
using D = std::vector<DocElem>;
//! A list of values (a BSON array or a YAML sequence).
using Array = std::vector<Value>;
//! A map whose keys may be of any kind (a YAML mapping), in document order.
using Map = std::vector<std::pair<Value, Value>>;

//! BSON binary data with its subtype byte.
struct Binary {
  uint8_t Kind = 0;
  std::string Data;
  bool operator==(const Binary&) const = default;
};

//! A 12-byte object id.
struct ObjectId {
  std::array<uint8_t, 12> Bytes{};
  /// The 24 lower-case hexadecimal digits of the id.
  std::string Hex() const;
  bool operator==(const ObjectId&) const = default;
};

//! A UTC datetime: milliseconds since the Unix epoch.
struct DateTime {
  int64_t Millis = 0;
  bool operator==(const DateTime&) const = default;
};

struct RegEx {
  std::string Pattern;
  std::string Options;
  bool operator==(const RegEx&) const = default;
};

struct DBPointer {
  std::string Namespace;
  ObjectId Id;
  bool operator==(const DBPointer&) const = default;
};

//! JavaScript code (element 0x0D).
struct JavaScript {
  std::string Code;
  bool operator==(const JavaScript&) const = default;
};

struct Symbol {
  std::string Name;
  bool operator==(const Symbol&) const = default;
};

//! JavaScript code with a scope document (element 0x0F).
struct CodeWithScope {
  std::string Code;
  D Scope;
  bool operator==(const CodeWithScope&) const;
};

//! The server's internal timestamp: high 32 bits seconds, low 32 bits increment.
struct QuarnTimestamp {
  uint64_t Value = 0;
  bool operator==(const QuarnTimestamp&) const = default;
};

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct MinKey {
  bool operator==(const MinKey&) const = default;
};
struct MaxKey {
  bool operator==(const MaxKey&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};

//! A calendar timestamp with its zone offset (a YAML timestamp).
struct Time {
  int64_t UnixSeconds = 0;   // seconds since the epoch, UTC
  int32_t Nanos = 0;         // 0 to 999,999,999
  int32_t OffsetSeconds = 0; // zone offset east of UTC
  bool operator==(const Time&) const = default;
};

//! A plain byte string (YAML !!binary).
struct Bytes {
  std::string Data;
  bool operator==(const Bytes&) const = default;
};

// g++ 12 takes the enumerators Array and Map below for shadows of the type
// aliases of the same names, although scoped enumerators cannot shadow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
//! The kind of a value; the order matches the alternatives of Value::Storage.
enum class Kind {
  Null,
  Bool,
  Int32,
  Int64,
  Uint32,
  Double,
  String,
  Document,
  Array,
  Map,
  Binary,
  ObjectId,
  DateTime,
  RegEx,
  DBPointer,
  JavaScript,
  Symbol,
  CodeWithScope,
  Timestamp,
  Undefined,
  MinKey,
  MaxKey,
  Time,
  Bytes,
};
#pragma GCC diagnostic pop

class Value {
 public:
  using Storage = std::variant<Null, bool, int32_t, int64_t, uint32_t, double, std::string, D, Array, Map,
                               Binary, ObjectId, DateTime, RegEx, DBPointer, JavaScript, Symbol, CodeWithScope,
                               QuarnTimestamp, Undefined, MinKey, MaxKey, Time, Bytes>;

  Value();
  Value(Null v);
  Value(bool v);
  Value(int32_t v);
  Value(int64_t v);
  Value(uint32_t v);
  Value(double v);
  Value(const char* v);
  Value(std::string v);
  Value(D v);
  Value(Array v);
  Value(Map v);
  Value(Binary v);
  Value(ObjectId v);
  Value(DateTime v);
  Value(RegEx v);
  Value(DBPointer v);
  Value(JavaScript v);
  Value(Symbol v);
  Value(CodeWithScope v);
  Value(QuarnTimestamp v);
  Value(Undefined v);
  Value(MinKey v);
  Value(MaxKey v);
  Value(Time v);
  Value(Bytes v);

  // Copying, moving and destroying a variant of 24 alternatives instantiates
  // a visit over all of them, which took each file that handles values
  // seconds to compile: they are compiled once, in value.cpp.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  /// The value's kind.
  Kind kind() const { return static_cast<Kind>(v_.index()); }

  /// Whether the value holds a T.
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }

  /// The held T; the caller has checked the kind.
  template <typename T>
  const T& as() const { return std::get<T>(v_); }
  template <typename T>
  T& as() { return std::get<T>(v_); }

  const Storage& storage() const { return v_; }

  bool operator==(const Value& other) const;

 private:
  Storage v_;
};

//! One element of an ordered document.
struct DocElem {
  std::string Name;
  Value Val;
  bool operator==(const DocElem&) const = default;
};

// The constructors are defined once DocElem is complete: building the variant
// instantiates the destructors of every alternative, the ordered document's
// among them, which clang needs the element type for.
inline Value::Value() = default;
inline Value::Value(Null v) : v_(v) {}
inline Value::Value(bool v) : v_(v) {}
inline Value::Value(int32_t v) : v_(v) {}
inline Value::Value(int64_t v) : v_(v) {}
inline Value::Value(uint32_t v) : v_(v) {}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(Binary v) : v_(std::move(v)) {}
inline Value::Value(ObjectId v) : v_(v) {}
inline Value::Value(DateTime v) : v_(v) {}
inline Value::Value(RegEx v) : v_(std::move(v)) {}
inline Value::Value(DBPointer v) : v_(std::move(v)) {}
inline Value::Value(JavaScript v) : v_(std::move(v)) {}
inline Value::Value(Symbol v) : v_(std::move(v)) {}
inline Value::Value(QuarnTimestamp v) : v_(v) {}
inline Value::Value(Undefined v) : v_(v) {}
inline Value::Value(MinKey v) : v_(v) {}
inline Value::Value(MaxKey v) : v_(v) {}
inline Value::Value(Time v) : v_(v) {}
inline Value::Value(Bytes v) : v_(std::move(v)) {}

/// Looks a field up by name in an ordered document: the first match, or null.
const Value* Lookup(const D& doc, std::string_view name);

/// The name of a value's type as the system reports it in messages
/// ("string", "int", "int64", "float64", "bool", "bson.ObjectId", ...).
std::string TypeName(const Value& v);
/// The same name for a value of kind `kind` (and, for binary data, of
/// subtype `binarySubtype`).
std::string_view KindName(Kind kind, uint8_t binarySubtype = 0);

/// A readable rendering of a value for log lines and "%v".
std::string FormatValue(const Value& v);
std::string FormatValue(const D& doc);

}  // namespace qtools::bson
