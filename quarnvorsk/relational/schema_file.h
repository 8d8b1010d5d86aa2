// The schema file: YAML text of a quarnvorsk::Schema, written by the
// generator and read back by the loader.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "quarnvorsk/relational/relational.h"

namespace qtools::relational {

//! Where the schema file text goes, piece by piece, as it is produced.
using TextWriter = std::function<Status(std::string_view text)>;

/// Writes the schema file text of `schema` to `write` as it is produced, in
/// pieces of the emitter's buffer size; stops at the first error: a text
/// holding a character that the file cannot carry, or the writer's error.
Status WriteSchemaFile(const quarnvorsk::Schema& schema, const TextWriter& write);

/// The whole schema file text of `schema`, or the error of the writing.
Result<std::string> WriteSchemaFile(const quarnvorsk::Schema& schema);

//! What a schema file's text holds.
struct SchemaFileContent {
  quarnvorsk::Schema Schema;  //!< the records
  bool HasSchemaKey = false;  //!< whether the top level holds the key "schema" (in any case)
};

/// The records of a schema file's text; keys match exactly, then regardless
/// of case; unknown keys are skipped. Pipeline stage values are read as
/// dynamic values (nested maps as bson::Map with keys of any kind). Only the
/// first YAML document is read; a null entry in a list reads as an empty
/// record, a null stage as a null stage. More than 4,000,000 nodes, nesting
/// deeper than 200 levels and aliases that repeat more than 100,000 nodes or
/// 64 MiB of text are refused, in messages that name the text by `source`
/// when one is given.
Result<SchemaFileContent> ReadSchemaFile(std::string_view text, const std::string& source = "");

}  // namespace qtools::relational
