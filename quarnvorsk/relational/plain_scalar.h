// How a YAML 1.1 reader takes a plain (unquoted) scalar: as null, a boolean,
// an integer, a floating-point number, a timestamp or a text. The schema file
// reader resolves plain scalars in pipeline stages with it, and the writer
// double-quotes every text that would not read back as a text.
#pragma once

#include <string_view>

#include "common/errors/errors.h"
#include "common/bson/value.h"

namespace qtools::relational {

//! What a plain scalar reads as.
enum class PlainKind { Text, Null, Bool, Int, Float, Timestamp };

/// The kind a plain scalar reads as, from its form alone: "~" and null words,
/// y/yes/n/no/true/false/on/off in any case, decimal, 0x, 0o and leading-0
/// octal integers and decimal floats (with "_" ignored and one sign), .inf
/// and .nan, and dates with an optional time and zone.
PlainKind ClassifyPlain(std::string_view text);

/// The value of a plain scalar: Null, bool, Int64, Double, Time or String;
/// fails for a number out of range or a date or time that does not exist.
Result<bson::Value> ResolvePlain(std::string_view text);

/// The value of a scalar of a given kind: as ResolvePlain, with the kind
/// taken as given (a Float kind also reads integer forms).
Result<bson::Value> ResolveAs(PlainKind kind, std::string_view text);

}  // namespace qtools::relational
