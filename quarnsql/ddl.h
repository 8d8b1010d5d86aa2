// The statement texts of the loader: the foreign table of a schema table on
// the server quarnbase_proxy_server (database, collection and pipeline as
// table options), the view that shows its columns under their SQL names, and
// the pipeline's JSON text. Names and values reach the text only through a
// Quoter, so no name or value in a schema file can change what a statement does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "quarnvorsk/relational/relational.h"

namespace qtools::quarnsql {

//! Writes names and values into statement text so that the server reads them
//! back unchanged.
class Quoter {
 public:
  virtual ~Quoter() = default;
  /// The name cut at its first NUL, as a double-quoted identifier.
  virtual Result<std::string> Identifier(std::string_view name) = 0;
  /// The text as a string literal (a text holding a NUL character is refused).
  virtual Result<std::string> Literal(std::string_view text) = 0;
};

/// The quoted identifier of `name` followed by "_fdw".
Result<std::string> ForeignTableName(Quoter& quote, const std::string& name);

/// The pipeline as compact JSON: a null stage as null, keys in byte order,
/// floats in the %g style with the shortest round-trip digits, RFC 3339
/// timestamps, Base64 byte strings. Fails on NaN and infinities ("json:
/// unsupported value: NaN"), on timestamps outside years 0 to 9999 and on
/// values JSON cannot hold.
Result<std::string> convertToJson(const std::vector<relational::Stage>& pipeline);

/// The CREATE FOREIGN TABLE statement of `table` in `database`, with
/// `pipelineJson`, the table's pipeline as convertToJson wrote it, as its
/// pipeline option unless the pipeline is empty; fails when a name or value
/// cannot be quoted.
Result<std::string> CreateTableDDL(Quoter& quote, const relational::Database& database,
                                   const relational::Table& table, const std::string& pipelineJson);

/// The CREATE VIEW statement of `table`: every column under its SQL name, a
/// coordinate pair split into its longitude and latitude columns.
Result<std::string> CreateViewDDL(Quoter& quote, const relational::Table& table);

}  // namespace qtools::quarnsql
