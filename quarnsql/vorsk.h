// Reading and checking one schema file before the loader touches PostgreSQL:
// the records must carry every name and type the statements need, SQL types
// must be type names, and pipelines must be writable as JSON.
#pragma once

#include <string>

#include "common/errors/errors.h"
#include "quarnlink/bson/value.h"
#include "quarnvorsk/relational/relational.h"

namespace qtools::quarnsql {

/// Reads, decodes and validates the schema file at `path`; on failure the
/// error of the first fault and no schema.
Result<quarnvorsk::Schema> ReadVorsk(const std::string& path);

/// Checks the records of a decoded schema in file order; the first fault's message.
Status validateSchema(const quarnvorsk::Schema& schema);

/// Whether `sqlType` is a type name: words of letters, digits, underscores
/// and blanks, an optional schema-qualifying dot, an optional parenthesised
/// list of integers, and trailing [] pairs.
bool isTypeName(const std::string& sqlType);

/// The value with every map at every depth keyed by text (maps with keys of
/// any kind become ordered documents); fails with "Found a non-string key: %v".
Result<quarnlink::bson::Value> makeJsonCompatible(quarnlink::bson::Value value);

}  // namespace qtools::quarnsql
