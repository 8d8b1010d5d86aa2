// Where the schema goes: standard output, or a file that is replaced only
// when the whole schema is ready. The file is prepared before the server is
// contacted, so a path that cannot be written fails the run early, and a run
// that fails later leaves an earlier file as it was.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace qtools::quarnvorsk {

//! The output name that stands for standard output.
inline constexpr std::string_view StandardOutputName = "-";

//! The destination of one run's schema text.
class SchemaOutput {
 public:
  virtual ~SchemaOutput() = default;
  /// Writes the whole text and makes it visible at the destination.
  virtual Status Commit(std::string_view text) = 0;
};

/// Standard output for "-"; otherwise a temporary file beside `path` (its
/// missing parent folders made with mode 0750) that Commit renames over it.
Result<std::unique_ptr<SchemaOutput>> OpenSchemaOutput(const std::string& path);

}  // namespace qtools::quarnvorsk
