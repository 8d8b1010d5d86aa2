// The byte stream under the driver: one connection to one server, read and
// written with deadlines. The driver's own dialer opens plain TCP; a custom
// dial function (DialInfo::DialServer) can hand the driver any other stream,
// a TLS connection for example.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/errors.h"

namespace quarnlink {

using Clock = std::chrono::steady_clock;
//! The moment by which an operation must finish.
using Deadline = Clock::time_point;
//! A deadline that never passes.
inline constexpr Deadline kNoDeadline = Deadline::max();

//! TCP keepalive on every connection that DialTCP opens: after this long
//! without traffic the kernel probes the server, every kKeepAliveInterval,
//! and after kKeepAliveProbes unanswered probes the connection fails. A
//! server or network that has gone away thus ends a wait that no socket
//! time-out bounds within about two minutes, while a server that is still
//! working on a command answers the probes and is waited for.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;

/// The deadline `timeout` from now; a zero time-out means no deadline.
Deadline DeadlineAfter(std::chrono::nanoseconds timeout);

//! A server's address as the driver names it: "host:port", or "[v6]:port"
//! for an IPv6 host.
class ServerAddr {
 public:
  ServerAddr() = default;
  explicit ServerAddr(std::string text) : text_(std::move(text)) {}
  /// The address text, "host:port" or "[v6]:port".
  const std::string& String() const { return text_; }
  bool operator==(const ServerAddr&) const = default;

 private:
  std::string text_;
};

/// Splits "host:port" or "[v6 literal]:port" into host and port; an error
/// when there is no port or it is not a number from 1 to 65535. A text with
/// more than one ":" outside brackets is an IPv6 literal and has no port.
qtools::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

/// The address a seed or member text names: the text itself when it holds a
/// port; "host", "[v6]" and a bare IPv6 literal ("::1") with the default
/// port 27017, the literal put in brackets. Any other text stays as it is,
/// so that dialing reports what is wrong with it.
ServerAddr NormalizedAddr(std::string_view text);

/// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool IsIPLiteral(const std::string& host);

//! A connection to a server: a byte stream with deadlines.
class Conn {
 public:
  virtual ~Conn() = default;
  /// Reads at least 1 and at most `n` bytes into `buf`; 0 means the peer
  /// closed the stream. An error when the deadline passes first or reading fails.
  virtual qtools::Result<size_t> Read(char* buf, size_t n, Deadline deadline) = 0;
  /// Writes all of `data`, or fails when the deadline passes first.
  virtual qtools::Status Write(std::string_view data, Deadline deadline) = 0;
  /// Closes the connection; later reads and writes fail.
  virtual void Close() = 0;
  /// Ends the connection's traffic from another thread: a read or write
  /// waiting on it returns at once and later ones fail, while the owner
  /// still closes it. May run during a Read or Write, never during Close or
  /// the destructor.
  virtual void Shutdown() = 0;
};

/// Opens a TCP connection to `addr`, trying each resolved address in turn
/// until one connects or the deadline passes; keepalive is on (see above).
qtools::Result<std::unique_ptr<Conn>> DialTCP(const ServerAddr& addr, Deadline deadline);

}  // namespace quarnlink
