// One import job: read and check every schema file, then replace each
// table's foreign table and view in PostgreSQL, one transaction per table,
// in the schema where unqualified names are created (the server's current
// schema).
#pragma once

#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace qtools::quarnsql {

class SchemaBuilder {
 public:
  std::string PgUrl;               //!< the PostgreSQL connection URL
  std::vector<std::string> Files;  //!< schema file paths, in command-line order

  /// Reads every file, then per table (file, database and table order) logs
  /// "creating table %s" and, in one transaction sent in one round trip,
  /// has the server check its SQL types, drops its foreign table from the
  /// current schema, creates it and views it. The first error ends the job: the tables before it stay
  /// created, the failing table keeps its earlier definition.
  Status Build();
};

}  // namespace qtools::quarnsql
