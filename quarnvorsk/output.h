// Where the schema goes: standard output, or what --out names (a file, or a
// descriptor the program was given). The destination is opened before the
// server is contacted, so a path that cannot be written fails the run early.
// The text is written out as it is produced, to a temporary file, and
// reaches the destination only when the whole run succeeded, so a run that
// fails leaves an earlier file as it was.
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
  /// Appends the next piece of the text; nothing is visible at the destination yet.
  virtual Status Write(std::string_view text) = 0;
  /// Makes the text written so far visible at the destination.
  virtual Status Commit() = 0;
};

/// Opens the destination of a run, following symbolic links to the file
/// they name and making its missing parent folders with mode 0750 (removed
/// again, while empty, when the output is dropped uncommitted or cannot be
/// opened). The file's folder is held open for the run, so the file is made
/// and renamed in the folder named at the start wherever it is moved; one
/// removed meanwhile fails Commit. Destinations by kind:
/// - "-": standard output;
/// - a name of one of the process's descriptors (/dev/stdin, /dev/stdout,
///   /dev/stderr, /dev/fd/N, /proc/self/fd/N) or a link that leads to one:
///   that descriptor, as it stands (a pipe, a file open for appending), written
///   as standard output is; one that is not open fails at once;
/// - a new file, or a regular file with one link: a temporary file in its
///   folder, with the mode (and owner) of the file it replaces or mode 0666
///   less the umask for a new one, that receives the text and that Commit
///   renames over it; it is removed when the output is dropped uncommitted,
///   and on SIGINT, SIGTERM and SIGHUP;
/// - any other existing file (several links, a folder the user cannot
///   write, an owner the process cannot give a new file; a device, FIFO or
///   terminal): opened now and rewritten in place by Commit.
/// A descriptor and a file rewritten in place receive the text only on
/// Commit: until then it goes to an unnamed temporary file in $TMPDIR (or
/// /tmp), which is gone as soon as the output is dropped or the process ends.
Result<std::unique_ptr<SchemaOutput>> OpenSchemaOutput(const std::string& path);

}  // namespace qtools::quarnvorsk
