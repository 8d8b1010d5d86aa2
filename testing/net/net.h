// Network pieces the tests share: a loopback port where nothing listens, so
// that an "unreachable server" is unreachable for certain.
#pragma once

#include <cstdint>
#include <string>

namespace qtools::testing {

//! A loopback port that refuses connections for as long as the object
//! lives: bound, so that no port search (a bind to port 0, as every test
//! server does) hands it out, but not listening. A port freed by a stopped
//! server, by contrast, can be taken by another test at any moment. The
//! socket allows address reuse, so a test can start a server on this very
//! port while the object holds it, and find it refusing again once that
//! server stops.
class ClosedPort {
 public:
  /// Binds a port on 127.0.0.1; a failure fails the running test.
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  /// The port number.
  uint16_t Port() const { return port_; }
  /// "127.0.0.1:<port>".
  std::string Address() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qtools::testing
