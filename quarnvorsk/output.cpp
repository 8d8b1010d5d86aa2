// Schema output destinations (see output.h).
#include "quarnvorsk/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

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

// The folders in which "N" names this process's descriptor N, and the names
// of the standard three in /dev.
constexpr const char* kDescriptorFolders[] = {"/dev/fd", "/proc/self/fd", "/proc/thread-self/fd"};
constexpr std::string_view kStandardDescriptorNames[] = {"stdin", "stdout", "stderr"};

// `dir` with every link in it followed, or empty when it cannot be resolved.
std::string resolvedFolder(const std::string& dir) {
  char resolved[PATH_MAX];
  return ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Whether `dir` is `folder`, as written or once both are resolved: /dev/fd,
// /proc/self/fd and a link to either all lead to /proc/PID/fd.
bool isFolder(const std::string& dir, const std::string& folder) {
  if (dir == folder) return true;
  const std::string resolved = resolvedFolder(dir);
  return !resolved.empty() && resolved == resolvedFolder(folder);
}

// The number a descriptor's name spells, written as the kernel writes it:
// decimal digits without a leading zero.
std::optional<int> descriptorNumber(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int number = 0;
  if (std::from_chars(name.data(), name.data() + name.size(), number).ec != std::errc()) return std::nullopt;
  return number;
}

// The descriptor of this process that `path` names, if it names one. Such a
// path means the descriptor itself (a pipe, a file open for appending), not
// the file it is open on, which a link in /proc only describes.
std::optional<int> namedDescriptor(const std::string& path) {
  const PathParts parts = splitPath(path);
  for (size_t fd = 0; fd < std::size(kStandardDescriptorNames); ++fd) {
    if (parts.Base == kStandardDescriptorNames[fd] && isFolder(parts.Dir, "/dev")) return static_cast<int>(fd);
  }
  const auto number = descriptorNumber(parts.Base);
  if (!number) return std::nullopt;
  for (const char* folder : kDescriptorFolders) {
    if (isFolder(parts.Dir, folder)) return number;
  }
  return std::nullopt;
}

//! Where an output path leads once the links at its end are followed.
struct Destination {
  std::string Path;               // the file, which need not exist yet
  std::optional<int> Descriptor;  // set when the path names one of this process's descriptors
};

// `path` with the symbolic links at its end followed to the file they name,
// which need not exist yet: the schema is written there, and the links stay.
// The chain ends early at a name of one of this process's descriptors.
Result<Destination> followLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    if (auto fd = namedDescriptor(path)) return Destination{std::move(path), fd};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Destination{std::move(path), std::nullopt};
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

//! An unnamed temporary file that holds the text for a destination that
//! may only be written after success. Having no name, it is gone when it is
//! closed, however the process ends.
class Spool {
 public:
  /// A new spool in $TMPDIR, or /tmp when that is not set.
  static Result<Spool> Create() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) fd = namedThenUnlinked(dir);
    if (fd < 0) return pathError("open temporary file in", dir, errno);
    return Spool(std::move(dir), fd);
  }

  Spool(Spool&& other) noexcept : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)) {}
  Spool& operator=(Spool&&) = delete;
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(std::string_view text) { return writeAll(fd_, text, "temporary file in " + dir_); }

  /// Copies everything written to `fd`; returns how many bytes that was.
  Result<off_t> CopyTo(int fd, std::string_view name) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return pathError("seek temporary file in", dir_, errno);
    char buffer[64 * 1024];
    off_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return pathError("read temporary file in", dir_, errno);
      if (n == 0) return total;
      if (auto st = writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)), name); !st) return st.error();
      total += n;
    }
  }

 private:
  Spool(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}

  // For a file system without unnamed files: a named one, removed at once.
  static int namedThenUnlinked(const std::string& dir) {
    std::string path = dir + "/.quarnvorsk-XXXXXX";
    const sigset_t ending = endingSignalSet();
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &ending, &saved);
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = err;
    return fd;
  }

  std::string dir_;
  int fd_;
};

//! A descriptor the process was given: standard output, or one that the
//! output path names. Written only when the run succeeded, so that a failed
//! run adds nothing to it.
class DescriptorOutput : public SchemaOutput {
 public:
  /// `name` stands for the descriptor in messages.
  DescriptorOutput(int fd, std::string name, Spool spool) : fd_(fd), name_(std::move(name)), spool_(std::move(spool)) {}

  Status Write(std::string_view text) override { return spool_.Write(text); }
  Status Commit() override {
    auto copied = spool_.CopyTo(fd_, name_);
    if (!copied) return copied.error();
    return {};
  }

 private:
  int fd_;
  std::string name_;
  Spool spool_;
};

// Descriptor `fd`, checked now as a file is opened now, so that one that is
// not open fails the run before any work. It stays the caller's: written at
// the end where it stands, never closed.
Result<std::unique_ptr<SchemaOutput>> openDescriptor(int fd, const std::string& name) {
  if (::fcntl(fd, F_GETFD) < 0) return pathError("open", name, errno);
  auto spool = Spool::Create();
  if (!spool) return spool.error();
  return std::unique_ptr<SchemaOutput>(std::make_unique<DescriptorOutput>(fd, name, std::move(spool).value()));
}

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

  Status Write(std::string_view text) override { return writeAll(fd_, text, path_); }

  Status Commit() override {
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
//! truncation and the text waits in a spool, so a run that fails before
//! Commit leaves it as it was.
class InPlaceFile : public SchemaOutput {
 public:
  InPlaceFile(std::string path, int fd, bool regular, Spool spool)
      : path_(std::move(path)), fd_(fd), regular_(regular), spool_(std::move(spool)) {}
  ~InPlaceFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(std::string_view text) override { return spool_.Write(text); }

  Status Commit() override {
    auto size = spool_.CopyTo(fd_, path_);
    if (!size) return size.error();
    if (regular_) {
      if (::ftruncate(fd_, *size) != 0) return pathError("truncate", path_, errno);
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
  Spool spool_;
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
  auto spool = Spool::Create();
  if (!spool) {
    ::close(fd);
    return spool.error();
  }
  return std::unique_ptr<SchemaOutput>(
      std::make_unique<InPlaceFile>(path, fd, S_ISREG(st.st_mode), std::move(spool).value()));
}

}  // namespace

Result<std::unique_ptr<SchemaOutput>> OpenSchemaOutput(const std::string& out) {
  if (out == StandardOutputName) return openDescriptor(STDOUT_FILENO, "standard output");

  auto destination = followLinks(util::ToUniversalPath(out));
  if (!destination) return destination.error();
  if (destination->Descriptor) return openDescriptor(*destination->Descriptor, out);
  const std::string& path = destination->Path;
  if (path.ends_with('/')) return pathError("open", path, EISDIR);
  if (auto st = makeDirectories(splitPath(path).Dir); !st) return st.error();

  // Write-only, as the run never reads it: a FIFO waits here for its reader,
  // as under a shell's redirection, and a reader that leaves makes the write
  // fail. No truncation: the earlier text stays until the run succeeded.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return openExisting(path, fd);
  if (errno == ENOENT) return ReplacedFile::Create(path, nullptr);
  return pathError("open", path, errno);
}

}  // namespace qtools::quarnvorsk
