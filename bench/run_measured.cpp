// run-measured: runs one command and writes what it cost to a file, so that
// scripts/bench times a run from its start to its exit and nothing else. A
// timing program wrapped around the command, or a clock read by a forked
// program, would add its own start of several milliseconds to every run and
// flatten the ratios of short runs.
//
//   run-measured RESULT_FILE COMMAND [ARG ...]
//
// The command inherits standard input, output and error. RESULT_FILE gets
// one line: "WALL_SECONDS CPU_SECONDS PEAK_KB" (user + system CPU and the
// maximum resident set of the command, as the kernel accounts them). The
// exit status is the command's, or 128 plus the signal that ended it.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: run-measured RESULT_FILE COMMAND [ARG ...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (const int rc = posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ); rc != 0) {
    std::fprintf(stderr, "run-measured: cannot run %s: %s\n", argv[2], std::strerror(rc));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "run-measured: wait: %s\n", std::strerror(errno));
      return 1;
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr ||
      std::fprintf(out, "%.6f %.6f %ld\n", wall.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime),
                   usage.ru_maxrss) < 0 ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "run-measured: cannot write %s\n", argv[1]);
    return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
