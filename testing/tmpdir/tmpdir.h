// A temporary folder for the files of a test, a throwaway server or a
// benchmark: made fresh when the object is made, removed with all it holds
// when the object goes.
//
//   TempDir dir("quarnvorsk-cli");             // a test fixture's member
//   std::ofstream(dir.Path("data.yaml")) << text;
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace qtools::testing {

//! The folder and everything in it belong to the object; a moved-from or
//! default-made object holds no folder.
class TempDir {
 public:
  /// $TMPDIR, or /tmp when that is not set: where a folder goes by default.
  static std::string DefaultParent();
  /// Makes a folder in `parent` named `prefix`, "-" and six random
  /// characters, readable by its owner alone; or the reason it could not.
  static Result<TempDir> Make(std::string_view prefix, const std::string& parent = DefaultParent());
  /// Make(prefix), ending the process with the reason when that fails: a
  /// test cannot go on without its folder, nor write its files elsewhere.
  explicit TempDir(std::string_view prefix);
  /// No folder.
  TempDir() = default;
  /// Removes the folder and everything in it; a failure goes unreported.
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's path; empty when the object holds none.
  const std::string& Path() const { return path_; }
  /// The path of `name` (which may hold further folders) in the folder.
  std::string Path(std::string_view name) const;
  /// Removes the folder and everything in it, or says why it could not;
  /// later calls do nothing once it is gone.
  Status Remove();

 private:
  std::string path_;
};

}  // namespace qtools::testing
