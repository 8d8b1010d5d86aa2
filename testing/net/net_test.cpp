// The closed port: refused while held, and usable by a server started on it
// meanwhile, after which it refuses again.
#include "testing/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qtools::testing {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The errno of a connection attempt to `port`, 0 when it connects.
int connectError(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const int err = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return err;
}

TEST(ClosedPort, RefusesWhileHeldAndAgainAfterAServerOnItStops) {
  ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  EXPECT_EQ(closed.Address(), "127.0.0.1:" + std::to_string(closed.Port()));
  EXPECT_EQ(connectError(closed.Port()), ECONNREFUSED);

  // A server binds the held port the way the stand-in server does.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_in addr = loopback(closed.Port());
  ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(listen(server, 4), 0) << std::strerror(errno);
  EXPECT_EQ(connectError(closed.Port()), 0);
  close(server);
  EXPECT_EQ(connectError(closed.Port()), ECONNREFUSED);
}

}  // namespace
}  // namespace qtools::testing
