// Internals of the schema-file checks that their tests call directly.
#pragma once

#include <string>

#include "common/errors/errors.h"
#include "quarnlink/bson/value.h"

namespace qtools::quarnsql {

/// Whether `sqlType` is a type name: words of letters, digits, underscores
/// and blanks, an optional schema-qualifying dot, an optional parenthesised
/// list of integers, and trailing [] pairs.
bool isTypeName(const std::string& sqlType);

/// The value with every map at every depth keyed by text (maps with keys of
/// any kind become ordered documents); fails with "Found a non-string key: %v".
Result<quarnlink::bson::Value> makeJsonCompatible(quarnlink::bson::Value value);

}  // namespace qtools::quarnsql
