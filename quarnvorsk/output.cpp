// Schema output destinations (see output.h).
#include "quarnvorsk/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/util/util.h"

namespace qtools::quarnvorsk {
namespace {

// The system's reason for errno `err`, in lower case after an operation and
// a path, as in "open out.yaml: is a directory".
Error pathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Errorf("%s %s: %s", op, path, reason);
}

Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes `dir` and every missing ancestor with mode 0750 (before the umask).
Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  return {};
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class StandardOutput : public SchemaOutput {
 public:
  Status Commit(std::string_view text) override { return writeAll(STDOUT_FILENO, text, "/dev/stdout"); }
};

class ReplacedFile : public SchemaOutput {
 public:
  ReplacedFile(std::string path, std::string tempPath, int fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd) {}

  ~ReplacedFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }

  Status Commit(std::string_view text) override {
    if (auto st = writeAll(fd_, text, path_); !st) return st;
    if (::fchmod(fd_, 0666 & ~currentUmask()) != 0) return pathError("chmod", path_, errno);
    if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return pathError("close", path_, errno);
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) return pathError("rename", path_, errno);
    committed_ = true;
    return {};
  }

 private:
  std::string path_;
  std::string tempPath_;
  int fd_;
  bool committed_ = false;
};

// Refuses a destination that the final rename could not replace or that the
// user could not write, so that such a run fails before any sampling.
Status checkDestination(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return pathError("open", path, EISDIR);
  if (::access(path.c_str(), W_OK) != 0) return pathError("open", path, errno);
  return {};
}

}  // namespace

Result<std::unique_ptr<SchemaOutput>> OpenSchemaOutput(const std::string& out) {
  if (out == StandardOutputName) return std::unique_ptr<SchemaOutput>(std::make_unique<StandardOutput>());

  const std::string path = util::ToUniversalPath(out);
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  if (auto st = makeDirectories(dir); !st) return st.error();
  if (auto st = checkDestination(path); !st) return st.error();

  std::string tempPath = dir + "/." + base + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tempPath.data());
  if (fd < 0) return pathError("open", path, errno);
  return std::unique_ptr<SchemaOutput>(std::make_unique<ReplacedFile>(path, std::move(tempPath), fd));
}

}  // namespace qtools::quarnvorsk
