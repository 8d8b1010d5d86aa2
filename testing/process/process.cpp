// Program runs for the command-line tests (see process.h).
#include "testing/process/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

namespace qtools::testing {
namespace {

// A line counts as stamped when it has a tab at index 10 or later, '-' at indexes 4 and 7 and 'T'
// at index 10. The tab test runs first, so the indexes read after it are within the line.
bool startsWithTimestamp(const std::string& line) {
  const size_t tab = line.find('\t');
  return tab != std::string::npos && tab >= 10 && line[4] == '-' && line[7] == '-' && line[10] == 'T';
}

// One read of at most 4096 bytes, appended to `into`. End of file or any error other than EINTR
// clears `open`, so the caller stops watching that descriptor. An interrupted read leaves it open
// for the next round.
void readAvailable(int fd, std::string& into, bool& open) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

// Writes until all of `text` is out, retrying after EINTR and after short writes. Any other
// failure, such as EPIPE once the program has closed its input, ends the loop without a report, so
// the caller cannot tell a partial write from a whole one.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program closed its input early
    done += static_cast<size_t>(n);
  }
}

// In the child before exec: the default action for the signals a test
// process may have changed, and none blocked, as a shell starts a command.
void resetSignals() {
  // Value-initialised, so no sa_flags are set; each listed signal gets the plain default
  // disposition.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child: makes `fd` the pipe end `end`, or leaves it closed.
void attach(int fd, Stream stream, int end) {
  // dup2 gives the copy at 0, 1 or 2 no FD_CLOEXEC, so it survives execve while the O_CLOEXEC
  // originals close. ReaderGone is attached like Pipe; the difference is that the parent has
  // already closed the read end.
  if (stream == Stream::Closed) {
    ::close(fd);
  } else {
    ::dup2(end, fd);
  }
}

// The test's environment with `env` laid over it, made before fork: the
// child may only make async-signal-safe calls.
std::vector<std::string> environmentFor(const Environment& env) {
  std::vector<std::string> out;
  // An entry's name is the text before its first '='; an entry without '=' is its own name.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Any override with the same name drops the inherited entry. The overrides are then appended
    // in their given order, so duplicate names within `env` are all passed on.
    for (const auto& over : env) replaced = replaced || nameOf(over) == nameOf(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// The pointers point into `texts`, which must outlive the result and must not be resized; the
// final null ends the array as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// With port 0 the kernel picks any free port, so the call then only tests whether an IPv6 loopback
// address exists. The socket is closed either way, releasing the port.
bool IPv6LoopbackBindable(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Result<int> FreeLoopbackPort(bool alsoIPv6) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // errno is saved before close, which may change it.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return Errorf("cannot find a free port: %s", reason);
    }
    const int port = ntohs(addr.sin_port);
    const bool free = !alsoIPv6 || IPv6LoopbackBindable(port);
    ::close(fd);
    if (free) return port;
  }
  return Errorf("cannot find a port free on both loopback addresses");
}

// Lines are split on '\n'. A stamped line starts a message holding only what follows its first
// tab. An unstamped line is joined to the message before it with a newline, and an unstamped first
// line is a message of its own. For example, "x\n<stamp>\ta\nb" gives "x" and "a\nb".
std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (startsWithTimestamp(line)) {
      messages.push_back(line.substr(line.find('\t') + 1));
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    } else {
      messages.push_back(line);
    }
  }
  return messages;
}

std::vector<std::string> ProcessRun::errLines() const { return LogMessages(err); }

ProcessRun RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                      StandardStreams streams, const Environment& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC on every end keeps the test's pipe ends out of the program: after execve only the
  // copies that attach made remain.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {.status = -1, .out = {}, .err = "cannot make the pipes to run " + path};
  }
  // argv and envp are built before fork, since the child may only make async-signal-safe calls.
  // argv[0] is `path` itself, and execve does not search PATH, so `path` must name the file.
  std::vector<std::string> argvText = {path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argvText);
  std::vector<std::string> envText = environmentFor(env);
  std::vector<char*> envp = pointersTo(envText);

  // An output that is not captured has no reader from the start.
  bool outOpen = streams.Out == Stream::Pipe, errOpen = streams.Err == Stream::Pipe;
  // For ReaderGone the read end is gone before the child starts, so its first write to that stream
  // meets SIGPIPE, whose default action resetSignals restored.
  if (!outOpen) ::close(out[0]);
  if (!errOpen) ::close(err[0]);

  const pid_t pid = ::fork();
  // In the child. A failed execve exits with 127, the status a shell gives a command it could not
  // run.
  if (pid == 0) {
    resetSignals();
    attach(0, streams.In, in[0]);
    attach(1, streams.Out, out[1]);
    attach(2, streams.Err, err[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The input is written beside the reading, so a large one cannot block.
  // SIGPIPE is blocked in the feeder: a program that ends without reading
  // its input makes the write fail, not the test.
  std::thread feeder([fd = in[1], &input, feed = streams.In == Stream::Pipe] {
    // The mask is per thread, so only the feeder blocks SIGPIPE; the main thread is unchanged.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // When the input is not a pipe, nothing is written, but the write end is still closed so it
    // does not stay open in the test.
    if (feed) writeAll(fd, input);
    ::close(fd);
  });

  ProcessRun run;
  // Reads whichever captured output is ready until both reach end of file. poll ignores an entry
  // whose descriptor is -1, so a stream already ended is not watched.
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hang-up also sets revents; the read then returns 0 and marks that stream closed.
    if (outOpen && fds[0].revents) readAvailable(out[0], run.out, outOpen);
    if (errOpen && fds[1].revents) readAvailable(err[0], run.err, errOpen);
  }
  feeder.join();
  // Only read ends still owned are closed here; the uncaptured ones were closed before fork.
  if (streams.Out == Stream::Pipe) ::close(out[0]);
  if (streams.Err == Stream::Pipe) ::close(err[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // A program ended by a signal gets -1, like any run that did not exit normally.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // On Linux ru_maxrss is counted in KiB.
  run.peakMemoryKiB = usage.ru_maxrss;
  return run;
}

// Output and error are both copies of the one write end, so their lines interleave in the order
// the program writes them.
BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                                     const Environment& env) {
  int fds[2];
  // Without a pipe the object keeps pid_ and out_ at -1: Exited reports true and ReadLine returns
  // empty.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argvText = {path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argvText);
  std::vector<std::string> envText = environmentFor(env);
  std::vector<char*> envp = pointersTo(envText);
  // Taken before fork so the child can detect a parent that died before prctl took effect. getppid
  // then no longer matches, and the child exits with 126 instead of running on unwatched.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    resetSignals();
    // A test that crashes must not leave its servers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
}

// SIGKILL and then waitpid, so the program is reaped and not left as a zombie. One already stopped
// or reaped has pid_ -1 and is skipped.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Blocks until the program ends. Afterwards pid_ is -1, so later calls return 0 and the destructor
// sends nothing.
int BackgroundProcess::Stop(int signal) {
  if (pid_ <= 0) return 0;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// With WNOHANG, waitpid returns 0 while the program runs, so only a return equal to pid_ counts as
// ended; a waitpid error also gives false.
bool BackgroundProcess::Exited() {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;  // reaped: nothing left to kill
  return true;
}

// Reads until the buffer holds a newline or the pipe ends. At the end, what is left without a
// newline is returned and the buffer emptied, so a final partial line comes back once and later
// calls return empty.
std::string BackgroundProcess::ReadLine() {
  bool open = out_ >= 0;
  size_t end;
  while ((end = buffered_.find('\n')) == std::string::npos && open) readAvailable(out_, buffered_, open);
  if (end == std::string::npos) return std::exchange(buffered_, {});
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

}  // namespace qtools::testing
