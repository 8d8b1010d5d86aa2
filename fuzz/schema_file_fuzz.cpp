// Fuzz target: the schema-file reader on any text. A schema it reads is
// written again, and what is written reads back.
#include "fuzz/check.h"
#include "quarnvorsk/relational/schema_file.h"

namespace relational = qtools::relational;
using qtools::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto schema = relational::ReadSchemaFile(qtools::fuzz::Input(data, size));
  if (!schema.ok()) return 0;
  auto text = relational::WriteSchemaFile(schema->Schema);
  if (!text.ok()) return 0;  // a text the file cannot carry is refused, not written
  Check(relational::ReadSchemaFile(*text).ok(), "a written schema file reads back");
  return 0;
}
