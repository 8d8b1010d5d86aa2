// The JSON writer of the extended JSON codec: json::Marshal turns any value of
// the value model (types.h) into JSON text. A writer is built once per type
// and cached; records are written through their member lists (fields.h),
// texts through the string writer and values with their own JSON form
// through compaction with the extended scanner (encode.h).
//
// The text is plain JSON without white space, with map members sorted by key,
// byte lists as Base64, floats in their shortest text with infinities and NaN
// as the bare words +Infinity, -Infinity and NaN, and "<", ">", "&", U+2028
// and U+2029 always escaped; a value's own MarshalJSON text may use the
// extended dialect.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/json/encode.h"
#include "common/json/types.h"

namespace qtools::json {

/// The JSON text of `v`, or the first error met while writing it
/// (UnsupportedTypeError, MarshalerError); nothing of a failed write is returned.
Result<std::string> Marshal(const Any& v);

//! A value that has no JSON form: a complex number or another opaque kind,
//! or a map whose keys are not text.
struct UnsupportedTypeError {
  const json::Type* Type = nullptr;
  /// "json: unsupported type: " and the type's name.
  std::string Error() const;
};

//! The failure of a value's own MarshalJSON or MarshalText, or JSON text of it that the scanner refuses.
struct MarshalerError {
  const json::Type* Type = nullptr;
  qtools::Error Err;
  /// "json: error calling MarshalJSON for type ", the type's name, ": " and the cause.
  std::string Error() const;
};

//! A writer: appends the JSON text of a value to the state's buffer; `quoted`
//! asks for a boolean, number or text inside a JSON string.
using encoderFunc = std::function<void(encodeState& e, const Value& v, bool quoted)>;

//! What json::init prepares once per process.
struct startupState {
  qtools::Error outOfSync;        // the decoder's "JSON decoder out of sync - data changing underfoot?"
  const Type* numberType;         // json::Number, whose text the text writer writes as a number
  const Type* byteListType;       // []uint8
  encoderFunc float32Encoder;     // the float writer for 32 bits
  encoderFunc float64Encoder;     // the float writer for 64 bits
  std::vector<const Type*> valueTypes;  // uint8, string, uint32, the extended value types, bson.D, *interface {}
};

/// The codec's start-up: starts the utility component, then prepares the
/// start-up state. Run once per process before the codec is used; later calls do nothing.
void init();

/// The start-up state, prepared first when init has not run.
const startupState& startup();

/// Whether `v` counts as empty for the "omitempty" option: a text, list, map
/// or fixed array of length 0, false, a number equal to 0, an absent
/// reference or a dynamic value holding nothing.
bool isEmptyValue(const Value& v);

}  // namespace qtools::json
