// Temporary folders (see tmpdir.h).
#include "testing/tmpdir/tmpdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace qtools::testing {

std::string TempDir::DefaultParent() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so both "" and a missing variable give "/tmp".
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& parent) {
  // mkdtemp replaces the trailing six X's in place, so the buffer must be writable and end in
  // them; parent "/tmp" and prefix "sample" give "/tmp/sample-XXXXXX".
  std::string pattern = parent + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp makes the folder with mode 0700 and never reuses an existing name.
  if (mkdtemp(pattern.data()) == nullptr) {
    return Errorf("cannot make a temporary folder in %s: %s", parent, std::strerror(errno));
  }
  TempDir made;
  made.path_ = std::move(pattern);
  return made;
}

TempDir::TempDir(std::string_view prefix) {
  auto made = Make(prefix);
  if (!made.ok()) {
    std::cerr << made.error().Message() << "\n";
    // A constructor cannot return the error, so the process ends instead.
    std::abort();
  }
  path_ = std::move(made->path_);
}

TempDir::~TempDir() { (void)Remove(); }

// Clearing the source makes its destructor a no-op, since a moved-from string's contents are
// otherwise unspecified.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this guard a self-move would remove the folder it keeps.
  if (this != &other) {
    (void)Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

Status TempDir::Remove() {
  if (path_.empty()) return {};
  std::error_code ec;
  // remove_all deletes links themselves, not their targets; the error_code form reports instead of
  // throwing.
  std::filesystem::remove_all(path_, ec);
  if (ec) return Errorf("cannot remove %s: %s", path_, ec.message());
  // The path is kept after a failure, so a later call can retry.
  path_.clear();
  return {};
}

}  // namespace qtools::testing
