// Reading and checking one schema file before the loader touches PostgreSQL:
// the file and what its aliases expand to must stay within bounds, the
// records must carry every name and type the statements need, and pipelines
// must be writable as JSON. (Whether an SQL type is a type name only the
// server can tell; the import asks it, table by table.)
#pragma once

#include <string>

#include "common/errors/errors.h"
#include "quarnvorsk/relational/relational.h"

namespace qtools::quarnsql {

/// Reads, decodes and validates the schema file at `path`; on failure the
/// error of the first fault and no schema. A file past 64 MiB is refused;
/// a file whose top level lacks the key "schema" is logged ("no schema found
/// in %s") and yields no databases.
Result<quarnvorsk::Schema> ReadVorsk(const std::string& path);

}  // namespace qtools::quarnsql
