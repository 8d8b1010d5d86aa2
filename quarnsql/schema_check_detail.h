// Internals of the schema-file checks that their tests call directly.
#pragma once

#include <string>

#include "common/errors/errors.h"
#include "common/bson/value.h"

namespace qtools::quarnsql {

/// The value with every map at every depth keyed by text (maps with keys of
/// any kind become ordered documents); fails with "Found a non-string key: %v".
Result<bson::Value> makeJsonCompatible(bson::Value value);

}  // namespace qtools::quarnsql
