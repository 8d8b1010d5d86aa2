// Schema output destinations (see output.h).
#include "quarnvorsk/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include "common/util/util.h"

namespace qtools::quarnvorsk {
namespace {

// The system's reason for errno `err`, in lower case after an operation and
// a path, as in "open out.yaml: is a directory".
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Errorf("%s %s: %s", op, path, reason);
}

Status writeAll(int fd, std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", name, errno);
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

//! A path split at its last "/".
struct PathParts {
  std::string Dir;   // "." when the path has no "/"
  std::string Base;  // the last name
};

PathParts splitPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// As many links as the kernel follows in one path before it reports a loop.
constexpr int kMaxLinkHops = 40;

// `path` with the symbolic links at its end followed to the file they name,
// which need not exist yet: the schema is written there, and the links stay.
Result<std::string> followLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return pathError("open", path, errno);
    if (static_cast<size_t>(n) == sizeof target) return pathError("open", path, ENAMETOOLONG);
    const std::string_view link(target, static_cast<size_t>(n));
    // A relative link names a file beside the link itself.
    const auto slash = path.find_last_of('/');
    path = link.starts_with('/') || slash == std::string::npos ? std::string(link)
                                                               : path.substr(0, slash + 1) + std::string(link);
  }
  return pathError("open", path, ELOOP);
}

// The signals by which a user or the system ends a run from outside.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file that an ending signal removes: one per process, as a
// run writes one schema. Read by the signal handler, so a plain buffer.
char pendingTempPath[PATH_MAX];
volatile sig_atomic_t pendingTempSet = 0;

void removePendingTempAndEnd(int signal) {
  if (pendingTempSet) ::unlink(pendingTempPath);
  // SA_RESETHAND put the default action back: the signal, delivered again
  // when the handler returns, ends the process as it would have.
  ::raise(signal);
}

sigset_t endingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kEndingSignals) sigaddset(&set, s);
  return set;
}

//! While it lives, SIGINT, SIGTERM and SIGHUP remove one temporary file
//! before they end the process. A signal the process ignores (as under
//! nohup) stays ignored.
class RemovalOnSignal {
 public:
  explicit RemovalOnSignal(const std::string& path) {
    if (path.size() >= sizeof pendingTempPath) return;  // longer than any path the system accepts
    std::memcpy(pendingTempPath, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the path is complete before the handler may read it
    pendingTempSet = 1;
    struct sigaction action {};
    action.sa_handler = removePendingTempAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &action, nullptr);
    }
    armed_ = true;
  }
  ~RemovalOnSignal() {
    if (!armed_) return;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    pendingTempSet = 0;
  }
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;

 private:
  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool armed_ = false;
};

class StandardOutput : public SchemaOutput {
 public:
  Status Commit(std::string_view text) override { return writeAll(STDOUT_FILENO, text, "standard output"); }
};

// The temporary file's name: the target's name, cut so that the whole fits
// in one file name, behind a dot and before a random suffix.
constexpr std::string_view kTempSuffix = ".tmp-XXXXXX";
constexpr size_t kMaxTempBase = NAME_MAX - 1 - kTempSuffix.size();

//! A temporary file beside the target, renamed over it by Commit and
//! removed when the output is dropped uncommitted or a signal ends the run.
class ReplacedFile : public SchemaOutput {
 public:
  /// A new temporary file for `path`, with the mode and owner of `existing`,
  /// or mode 0666 less the umask when `existing` is absent.
  static Result<std::unique_ptr<SchemaOutput>> Create(const std::string& path, const struct stat* existing) {
    const PathParts parts = splitPath(path);
    std::string tempPath = parts.Dir + "/." + parts.Base.substr(0, kMaxTempBase) + std::string(kTempSuffix);
    // No ending signal between making the file and arming its removal.
    const sigset_t ending = endingSignalSet();
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &ending, &saved);
    const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    const int err = errno;
    std::unique_ptr<ReplacedFile> file;
    if (fd >= 0) file.reset(new ReplacedFile(path, std::move(tempPath), fd));
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (fd < 0) return pathError("open", path, err);

    if (auto st = existing ? file->takeOwnerAndMode(*existing) : file->setMode(0666 & ~currentUmask()); !st) {
      return st.error();
    }
    return std::unique_ptr<SchemaOutput>(std::move(file));
  }

  ~ReplacedFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }

  Status Commit(std::string_view text) override {
    if (auto st = writeAll(fd_, text, path_); !st) return st;
    if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return pathError("close", path_, errno);
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) return pathError("rename", path_, errno);
    committed_ = true;
    return {};
  }

 private:
  ReplacedFile(std::string path, std::string tempPath, int fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd), removal_(tempPath_) {}

  Status setMode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return pathError("chmod", tempPath_, errno);
    return {};
  }

  // The owner first: changing it clears the set-user and set-group bits.
  Status takeOwnerAndMode(const struct stat& existing) {
    struct stat own {};
    if (::fstat(fd_, &own) != 0) return pathError("stat", tempPath_, errno);
    if ((own.st_uid != existing.st_uid || own.st_gid != existing.st_gid) &&
        ::fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
      return pathError("chown", tempPath_, errno);
    }
    return setMode(existing.st_mode & 07777);
  }

  std::string path_;
  std::string tempPath_;
  int fd_;
  RemovalOnSignal removal_;
  bool committed_ = false;
};

//! An existing file written where it is: a device, FIFO or terminal, or a
//! regular file that a renamed file cannot replace. It is opened without
//! truncation, so a run that fails before Commit leaves it as it was.
class InPlaceFile : public SchemaOutput {
 public:
  InPlaceFile(std::string path, int fd, bool regular) : path_(std::move(path)), fd_(fd), regular_(regular) {}
  ~InPlaceFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Commit(std::string_view text) override {
    if (auto st = writeAll(fd_, text, path_); !st) return st;
    if (regular_) {
      if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) return pathError("truncate", path_, errno);
      if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return pathError("close", path_, errno);
    return {};
  }

 private:
  std::string path_;
  int fd_;
  bool regular_;
};

// An existing file, open for writing as `fd`: replaced by a renamed file
// when it is a regular file with one link and the new file can be made in
// its folder with its owner; otherwise rewritten in place.
Result<std::unique_ptr<SchemaOutput>> openExisting(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return pathError("open", path, err);
  }
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    if (auto replacement = ReplacedFile::Create(path, &st); replacement.ok()) {
      ::close(fd);
      return replacement;
    }
  }
  return std::unique_ptr<SchemaOutput>(std::make_unique<InPlaceFile>(path, fd, S_ISREG(st.st_mode)));
}

}  // namespace

Result<std::unique_ptr<SchemaOutput>> OpenSchemaOutput(const std::string& out) {
  if (out == StandardOutputName) return std::unique_ptr<SchemaOutput>(std::make_unique<StandardOutput>());

  auto path = followLinks(util::ToUniversalPath(out));
  if (!path) return path.error();
  if (path->ends_with('/')) return pathError("open", *path, EISDIR);
  if (auto st = makeDirectories(splitPath(*path).Dir); !st) return st.error();

  // Write-only, as the run never reads it: a FIFO waits here for its reader,
  // as under a shell's redirection, and a reader that leaves makes the write
  // fail. No truncation: the earlier text stays until the run succeeded.
  const int fd = ::open(path->c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return openExisting(*path, fd);
  if (errno == ENOENT) return ReplacedFile::Create(*path, nullptr);
  return pathError("open", *path, errno);
}

}  // namespace qtools::quarnvorsk
