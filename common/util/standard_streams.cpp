// The standard descriptors and SIGPIPE at start-up (see standard_streams.h).
#include "common/util/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qtools::util {
namespace {

// How a closed descriptor is opened on /dev/null: against its direction, so
// that reading a closed standard input or writing a closed standard output
// fails as it did while closed; standard error's lines just vanish.
constexpr int kOpenFlags[] = {O_WRONLY, O_RDONLY, O_WRONLY};

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

Status PrepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!isClosed(fd)) continue;
    // open takes the lowest free number, and every number below fd is open.
    if (::open("/dev/null", kOpenFlags[fd]) < 0) {
      return Errorf("cannot open /dev/null in place of closed descriptor %d: %s", fd, std::strerror(errno));
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

}  // namespace qtools::util
