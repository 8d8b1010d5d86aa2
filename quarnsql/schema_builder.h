// One import job: read and check every schema file, then replace each
// table's foreign table and view in PostgreSQL, one transaction per table.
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
  /// "creating table %s" and drops, creates and views it in one transaction.
  /// The first error ends the job: the tables before it stay created, the
  /// failing table keeps its earlier definition.
  Status Build();
};

}  // namespace qtools::quarnsql
