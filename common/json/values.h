// The extended value types of the JSON codec: the database's special values
// (binary data, dates, references and pointers, the key markers, sized
// numbers, object ids, regular expressions, timestamps, undefined) and
// json::Number, the literal text of a number. Each has a plain-text form
// (`String`, its default text) and, but ISODate and Number, a form in
// extended JSON (`MarshalJSON`, through which the writer writes it).
// Names, options and texts are inserted into these forms as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "common/json/bson_types.h"
#include "common/json/types.h"

namespace qtools::json {

//! Binary data: the subtype byte and the payload in Base64.
struct BinData {
  uint8_t Type = 0;
  std::string Base64;

  /// The decoded payload in upper-case hex (a subtype-2 payload without its
  /// four length bytes); empty when the payload is not Base64.
  std::string String() const;
  /// { "$binary": "<Base64>", "$type": "<two hex digits>" }
  Result<std::string> MarshalJSON() const;
};

//! Milliseconds since 1970-01-01T00:00:00Z.
struct Date {
  int64_t Millis = 0;

  /// Whether the date can be written as text: before 3000-12-31T23:59:59Z.
  bool isFormatable() const;
  /// The date as 2016-03-01T14:05:09.123Z, or the MarshalJSON text when it is not formattable.
  std::string String() const;
  /// { "$date": "<date text>" }, or the millisecond count as a $numberLong.
  Result<std::string> MarshalJSON() const;
};

//! A date in text form; no operations of its own.
struct ISODate {
  std::string Text;
};

//! A reference to a document; an empty Database means none.
struct DBRef {
  std::string Collection;
  Any Id;
  std::string Database;

  /// { "$ref": "<Collection>", "$id": <Id's default text>, "$db": "<Database>" }
  std::string String() const;
  /// The reference with Id written as JSON; fails when Id cannot be written.
  Result<std::string> MarshalJSON() const;
};

//! A pointer to a document by namespace and object id.
struct DBPointer {
  std::string Namespace;
  bson::ObjectId Id;

  /// { "$ref": "<Namespace>", "$id": ObjectIdHex("<hex>") }
  std::string String() const;
  /// { "$ref": "<Namespace>", "$id": { "$oid" : "<hex>"}}
  Result<std::string> MarshalJSON() const;
};

//! The minimum-key marker.
struct MinKey {
  std::string String() const;                // $MinKey
  Result<std::string> MarshalJSON() const;   // { "$minKey": 1 }
};

//! The maximum-key marker.
struct MaxKey {
  std::string String() const;                // $MaxKey
  Result<std::string> MarshalJSON() const;   // { "$maxKey": 1 }
};

//! A signed 32-bit integer.
struct NumberInt {
  int32_t Int = 0;
  std::string String() const;                // the decimal number
  Result<std::string> MarshalJSON() const;   // the decimal number, bare
};

//! A signed 64-bit integer.
struct NumberLong {
  int64_t Int = 0;
  std::string String() const;                // the decimal number
  Result<std::string> MarshalJSON() const;   // { "$numberLong": "<decimal>" }
};

//! A 64-bit double.
struct NumberFloat {
  double Float = 0;
  /// The shortest text with ".0" after whole numbers; +Infinity, -Infinity, NaN.
  Result<std::string> MarshalJSON() const;
};

//! An object id in hexadecimal; the text is not checked.
struct ObjectId {
  std::string Hex;
  std::string String() const;                // ObjectId(<Hex>)
  Result<std::string> MarshalJSON() const;   // { "$oid": "<Hex>" }
};

//! A regular expression and its option letters.
struct RegExp {
  std::string Pattern;
  std::string Options;
  std::string String() const;                // /<Pattern>/<Options>
  /// { "$regex": <Pattern as a JSON string>, "$options": "<Options>" }
  Result<std::string> MarshalJSON() const;
};

//! A timestamp of two counters.
struct Timestamp {
  uint32_t Seconds = 0;
  uint32_t Increment = 0;
  std::string String() const;                // { "$timestamp": { "t": <Seconds>, "i": <Increment> } }
  Result<std::string> MarshalJSON() const;   // the same text
};

//! The undefined value.
struct Undefined {
  std::string String() const;                // { "$undefined": true }
  Result<std::string> MarshalJSON() const;   // the same text
};

//! A number of one width converted from a text, and the parser's error: a
//! syntax error with 0, or a range error with the nearest limit.
template <typename T>
struct Conversion {
  T Value{};
  std::optional<qtools::Error> Err;
};

//! The literal text of a number; the writer writes it as a bare number.
struct Number {
  std::string Text;

  /// The text unchanged.
  std::string String() const { return Text; }
  /// The text as a 64-bit double: decimal, or inf, infinity (signed) and nan in any case.
  Conversion<double> Float64() const;
  /// The low 32 bits of Int64(), with its error.
  Conversion<int32_t> Int32() const;
  /// The text as a signed 64-bit integer, in hex after a 0x or 0X prefix, else decimal.
  Conversion<int64_t> Int64() const;
  /// The low 8 bits of Uint64(), with its error.
  Conversion<uint8_t> Uint8() const;
  /// The low 32 bits of Uint64(), with its error.
  Conversion<uint32_t> Uint32() const;
  /// The text as an unsigned 64-bit integer, without any sign.
  Conversion<uint64_t> Uint64() const;
};

/// Whether a number text begins with 0x or 0X (after one sign) and has digits after it.
bool isHexPrefix(std::string_view text);

// The descriptors of the extended value types.
template <> struct TypeInfo<BinData> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<Date> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<ISODate> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<DBRef> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<DBPointer> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<MinKey> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<MaxKey> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<NumberInt> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<NumberLong> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<NumberFloat> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<ObjectId> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<RegExp> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<Timestamp> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<Undefined> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<Number> { static void Describe(TypeShape& s); };

}  // namespace qtools::json
