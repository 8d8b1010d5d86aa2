// Schema output destinations (see output.h).
#include "quarnvorsk/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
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
#include <vector>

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

// As many links as the kernel follows in one path before it reports a loop.
constexpr int kMaxLinkHops = 40;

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

//! A folder the run made on the way to the output's folder, known by its
//! identity, so that no folder put in its place is taken for it.
struct MadeFolder {
  std::string Name;  // in the folder it was made in
  dev_t Device;
  ino_t Inode;
};

// Whether `st` describes `made`, still linked in a folder.
bool isMadeFolder(const struct stat& st, const MadeFolder& made) {
  return st.st_nlink > 0 && st.st_dev == made.Device && st.st_ino == made.Inode;
}

//! The output's folder, held open (O_PATH) for the whole run: the file is
//! made, renamed and removed in it through the descriptor, so it lands in
//! the folder the user named even when that folder is moved meanwhile.
//! Folders made for it go again when the run fails.
class OutputFolder {
 public:
  /// Opens `dir`, first making it and its missing parents with mode 0750
  /// (before the umask).
  static Result<OutputFolder> Open(const std::string& dir) {
    std::vector<std::string> missing;  // deepest first
    std::string existing = dir;
    int fd;
    while ((fd = ::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
      const int err = errno;
      struct stat st {};
      if (::stat(existing.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? pathError("open", existing, err) : pathError("mkdir", existing, ENOTDIR);
      }
      if (existing == "." || existing == "/") return pathError("open", existing, err);
      missing.push_back(existing);
      existing = splitPath(existing).Dir;
    }
    OutputFolder folder(fd);
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
      if (auto st = folder.enter(*path); !st) return st.error();
    }
    return folder;
  }

  OutputFolder(OutputFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), made_(std::move(other.made_)) {}
  OutputFolder& operator=(OutputFolder&&) = delete;
  ~OutputFolder() {
    if (fd_ < 0) return;
    removeMadeFolders();
    ::close(fd_);
  }

  /// The descriptor through which files in the folder are reached.
  int Fd() const { return fd_; }
  /// Whether the folder has been removed since it was opened.
  bool Removed() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
  }
  /// The run succeeded: the folders made for its file stay.
  void Keep() { made_.clear(); }

 private:
  explicit OutputFolder(int fd) : fd_(fd) {}

  // Moves down into the folder `path`, a child of the one held, making it
  // when it is missing.
  Status enter(const std::string& path) {
    const std::string name = splitPath(path).Base;
    if (name.empty()) return {};  // "a//b" or "a/": the same folder
    const bool made = ::mkdirat(fd_, name.c_str(), 0750) == 0;
    if (!made && errno != EEXIST) return pathError("mkdir", path, errno);
    // A folder made here is opened as made: a link put in its place is not followed.
    const int child = ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (made ? O_NOFOLLOW : 0));
    if (child < 0) return pathError("open", path, errno);
    ::close(std::exchange(fd_, child));
    struct stat st {};
    if (made && ::fstat(fd_, &st) == 0) made_.push_back({name, st.st_dev, st.st_ino});
    return {};
  }

  // Deepest first, up from the folder held, each only while it is still
  // the folder made, in the folder it was made in, and empty (rmdir leaves
  // one that is not).
  void removeMadeFolders() {
    int current = fd_;
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      struct stat st {};
      if (::fstat(current, &st) != 0 || !isMadeFolder(st, *made)) break;
      const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (current != fd_) ::close(current);
      current = parent;
      if (parent < 0 || ::fstatat(parent, made->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !isMadeFolder(st, *made) || ::unlinkat(parent, made->Name.c_str(), AT_REMOVEDIR) != 0) {
        break;
      }
    }
    if (current >= 0 && current != fd_) ::close(current);
  }

  int fd_;
  std::vector<MadeFolder> made_;  // outermost first
};

// The signals by which a user or the system ends a run from outside.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file that an ending signal removes, by its name in the
// output's folder held open: one per process, as a run writes one schema.
// Read by the signal handler, so plain values.
char pendingTempName[NAME_MAX + 1];
volatile sig_atomic_t pendingTempFolder = -1;

void removePendingTempAndEnd(int signal) {
  if (pendingTempFolder >= 0) ::unlinkat(pendingTempFolder, pendingTempName, 0);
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
  /// Arms the removal of the file `name` (at most NAME_MAX bytes) in the
  /// folder open as `folder`.
  RemovalOnSignal(int folder, const std::string& name) {
    std::memcpy(pendingTempName, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the name is complete before the handler may read it
    pendingTempFolder = folder;
    struct sigaction action {};
    action.sa_handler = removePendingTempAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &action, nullptr);
    }
  }
  ~RemovalOnSignal() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    pendingTempFolder = -1;
  }
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;

 private:
  struct sigaction previous_[std::size(kEndingSignals)] {};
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
constexpr size_t kRandomChars = 6;  // the X's
constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxNameAttempts = 100;

// Makes a new file in the folder open as `folder`, its name `name` with the
// random characters at its end drawn again until no file has that name yet
// (as mkostemp does for a path). The descriptor, or -1 with errno set.
int createUniqueFile(int folder, std::string& name) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    unsigned char random[kRandomChars];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    for (size_t i = 0; i < kRandomChars; ++i) {
      name[name.size() - kRandomChars + i] = kNameChars[random[i] % kNameChars.size()];
    }
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

//! A temporary file beside the target, renamed over it by Commit and
//! removed when the output is dropped uncommitted or a signal ends the run.
class ReplacedFile : public SchemaOutput {
 public:
  /// A new temporary file for `path`, the file `name` in `folder`, with the
  /// mode and owner of `existing`, or mode 0666 less the umask when
  /// `existing` is absent.
  static Result<std::unique_ptr<SchemaOutput>> Create(const std::string& path, OutputFolder folder,
                                                      const std::string& name, const struct stat* existing) {
    std::string tempName = "." + name.substr(0, kMaxTempBase) + std::string(kTempSuffix);
    // No ending signal between making the file and arming its removal.
    const sigset_t ending = endingSignalSet();
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &ending, &saved);
    const int fd = createUniqueFile(folder.Fd(), tempName);
    const int err = errno;
    std::unique_ptr<ReplacedFile> file;
    if (fd >= 0) file.reset(new ReplacedFile(path, std::move(folder), name, std::move(tempName), fd));
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (fd < 0) return pathError("open", path, err);

    if (auto st = existing ? file->takeOwnerAndMode(*existing) : file->setMode(0666 & ~currentUmask()); !st) {
      return st.error();
    }
    return std::unique_ptr<SchemaOutput>(std::move(file));
  }

  ~ReplacedFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlinkat(folder_.Fd(), tempName_.c_str(), 0);
  }

  Status Write(std::string_view text) override { return writeAll(fd_, text, path_); }

  Status Commit() override {
    if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return pathError("close", path_, errno);
    if (::renameat(folder_.Fd(), tempName_.c_str(), folder_.Fd(), name_.c_str()) != 0) {
      if (folder_.Removed()) return Errorf("rename %s: its folder was removed during the run", path_);
      return pathError("rename", path_, errno);
    }
    committed_ = true;
    folder_.Keep();
    return {};
  }

 private:
  ReplacedFile(std::string path, OutputFolder folder, std::string name, std::string tempName, int fd)
      : path_(std::move(path)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        tempName_(std::move(tempName)),
        fd_(fd),
        removal_(folder_.Fd(), tempName_) {}

  Status setMode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return pathError("chmod", tempPath(), errno);
    return {};
  }

  // The owner first: changing it clears the set-user and set-group bits.
  Status takeOwnerAndMode(const struct stat& existing) {
    struct stat own {};
    if (::fstat(fd_, &own) != 0) return pathError("stat", tempPath(), errno);
    if ((own.st_uid != existing.st_uid || own.st_gid != existing.st_gid) &&
        ::fchown(fd_, existing.st_uid, existing.st_gid) != 0) {
      return pathError("chown", tempPath(), errno);
    }
    return setMode(existing.st_mode & 07777);
  }

  // The temporary file's path as the user named its folder, for messages.
  std::string tempPath() const { return splitPath(path_).Dir + "/" + tempName_; }

  std::string path_;
  OutputFolder folder_;  // lives longer than the removal armed for a file in it
  std::string name_;
  std::string tempName_;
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

// An existing file, `name` in `folder` and open for writing as `fd`:
// replaced by a renamed file when it is a regular file with one link and
// the new file can be made in its folder with its owner; otherwise
// rewritten in place.
Result<std::unique_ptr<SchemaOutput>> openExisting(const std::string& path, OutputFolder folder,
                                                   const std::string& name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return pathError("open", path, err);
  }
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    if (auto replacement = ReplacedFile::Create(path, std::move(folder), name, &st); replacement.ok()) {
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
  // Refused as the kernel refuses it, before any folder is made for it:
  // below the held folder a longer path would otherwise be made.
  if (path.size() >= PATH_MAX) return pathError("open", path, ENAMETOOLONG);
  const PathParts parts = splitPath(path);
  auto folder = OutputFolder::Open(parts.Dir);
  if (!folder) return folder.error();

  // Write-only, as the run never reads it: a FIFO waits here for its reader,
  // as under a shell's redirection, and a reader that leaves makes the write
  // fail. No truncation: the earlier text stays until the run succeeded.
  const int fd = ::openat(folder->Fd(), parts.Base.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return openExisting(path, std::move(*folder), parts.Base, fd);
  if (errno == ENOENT) return ReplacedFile::Create(path, std::move(*folder), parts.Base, nullptr);
  return pathError("open", path, errno);
}

}  // namespace qtools::quarnvorsk
