// Plain TCP connections with deadlines (see conn.h): non-blocking sockets
// waited on with poll, so a silent server costs at most the deadline.
#include "quarnlink/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace quarnlink {

using qtools::Errorf;
using qtools::Result;
using qtools::Status;

// A timeout of zero or less means no deadline rather than one already passed: DeadlineAfter(0)
// gives kNoDeadline, so waits block until the socket is ready.
Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

namespace {

// The port NormalizedAddr adds to addresses given without one.
constexpr std::string_view kDefaultPort = "27017";

// An IPv6 literal written without brackets, such as "::1": no host name holds
// a colon, and a port could not be told from the literal's last group.
bool isBareIPv6(std::string_view text) {
  // "::1" has two colons and no bracket, so it is bare; "[::1]:27017" starts with a bracket and
  // "host:27017" has one colon, so neither is.
  return !text.starts_with('[') && std::count(text.begin(), text.end(), ':') > 1;
}

}  // namespace

// Splits at the closing bracket or the last colon; the port must be decimal 1 to 65535 with
// nothing after it, so "h:0", "h:99999" and "h:27a" are invalid while "h:" and "[::1]" miss the
// port; an empty host, as in ":27017", passes.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Errorf("address %s: missing ']'", address);
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || isBareIPv6(address)) {
      return Errorf("address %s: missing port in address", address);
    }
    host = address.substr(0, colon);
    rest = address.substr(colon);
  }
  if (rest.size() < 2 || rest.front() != ':') return Errorf("address %s: missing port in address", address);
  const std::string_view portText = rest.substr(1);
  unsigned port = 0;
  // from_chars rejects a sign and reports a value too big for unsigned as an error, so only the
  // range check decides the rest.
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return Errorf("address %s: invalid port", address);
  }
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(port));
}

// Parsing text is returned as it is; "db" becomes "db:27017", "[::1]" becomes "[::1]:27017" and
// "::1" is bracketed likewise; anything else, such as "h:99999", is kept so the dial reports its
// invalid port.
ServerAddr NormalizedAddr(std::string_view text) {
  const std::string addr(text);
  if (SplitHostPort(addr).ok()) return ServerAddr(addr);
  const bool bracketed = addr.starts_with('[') && addr.ends_with(']');
  if (addr.find(':') == std::string::npos || bracketed) return ServerAddr(addr + ":" + std::string(kDefaultPort));
  if (isBareIPv6(addr)) return ServerAddr("[" + addr + "]:" + std::string(kDefaultPort));
  return ServerAddr(addr);
}

bool IsIPLiteral(const std::string& host) {
  // Sized for an IPv6 address, the larger of the two that inet_pton may write; a return of 1 means
  // the text parsed.
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

namespace {

// Milliseconds until `deadline` for poll: -1 for none, at least 0.
int pollTimeout(Deadline deadline) {
  // poll takes -1 as wait with no limit.
  if (deadline == kNoDeadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so a wait never ends just before its deadline.
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
Result<bool> waitFor(int fd, short events, Deadline deadline) {
  // A zero return before the deadline, after a capped wait, polls again, as does EINTR; any ready
  // event, including an error or hang-up, returns true and leaves the next recv or send to report
  // it.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc > 0) return true;
    if (rc == 0) {
      if (deadline != kNoDeadline && Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return Errorf("poll: %s", std::strerror(errno));
  }
}

class TcpConn : public Conn {
 public:
  TcpConn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TcpConn() override { Close(); }

  // Returns as many bytes as recv gives, up to n, with 0 when the peer ends the stream; it waits
  // only when the non-blocking socket has nothing yet.
  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override {
    if (fd_ < 0) return Errorf("read tcp %s: use of closed connection", addr_);
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("read tcp %s: %s", addr_, std::strerror(errno));
      auto ready = waitFor(fd_, POLLIN, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return Errorf("read tcp %s: i/o timeout", addr_);
    }
  }

  // Loops because send may take only part of the data, and the one deadline covers the whole
  // write; MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
  // SIGPIPE.
  Status Write(std::string_view data, Deadline deadline) override {
    if (fd_ < 0) return Errorf("write tcp %s: use of closed connection", addr_);
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("write tcp %s: %s", addr_, std::strerror(errno));
      auto ready = waitFor(fd_, POLLOUT, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return Errorf("write tcp %s: i/o timeout", addr_);
    }
    return {};
  }

  void Close() override {
    // Setting fd_ to -1 makes later calls harmless and makes Read and Write report a closed
    // connection.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // shutdown(2) wakes a recv or poll blocked on the socket without freeing
  // its number, which only Close, on the owning thread, gives back.
  void Shutdown() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::string addr_;
};

// Turns on TCP keepalive with the driver's timing (see conn.h).
Status keepAlive(int fd) {
  // setsockopt takes plain ints, so the counts of the driver's keepalive durations are copied into
  // ints first.
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return Errorf("keepalive: %s", std::strerror(errno));
  }
  return {};
}

// Connects a non-blocking socket to one resolved address.
Result<int> connectOne(const addrinfo* ai, const std::string& addr, Deadline deadline) {
  // Non-blocking, so connect returns at once and poll bounds its wait by the deadline;
  // close-on-exec keeps the descriptor out of child processes.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Errorf("dial tcp %s: %s", addr, std::strerror(errno));
  // Every failure after the socket exists goes through fail, which closes it so no descriptor is
  // left open.
  auto fail = [&](const std::string& why) {
    ::close(fd);
    return Errorf("dial tcp %s: %s", addr, why);
  };
  // A non-blocking connect reports EINPROGRESS; once the socket is writable, SO_ERROR holds the
  // outcome, such as a refusal.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(std::strerror(errno));
    auto ready = waitFor(fd, POLLOUT, deadline);
    if (!ready.ok()) return fail(ready.error().Message());
    if (!*ready) return fail("i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(std::strerror(err));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (auto st = keepAlive(fd); !st) return fail(st.error().Message());
  return fd;
}

}  // namespace

// Resolution through getaddrinfo is not bounded by the deadline; each resolved address is tried in
// order with the same deadline, the first to connect wins, and otherwise the last error is
// returned, the "no address" one only when none was tried.
Result<std::unique_ptr<Conn>> DialTCP(const ServerAddr& addr, Deadline deadline) {
  auto hostPort = SplitHostPort(addr.String());
  if (!hostPort.ok()) return Errorf("dial tcp %v", hostPort.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hostPort->second);
  const int rc = ::getaddrinfo(hostPort->first.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Errorf("dial tcp %s: %s", addr.String(), gai_strerror(rc));
  // Owning the list frees the getaddrinfo result on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  qtools::Error last("dial tcp " + addr.String() + ": no address");
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    auto fd = connectOne(ai, addr.String(), deadline);
    if (fd.ok()) return std::unique_ptr<Conn>(std::make_unique<TcpConn>(*fd, addr.String()));
    last = fd.error();
  }
  return last;
}

}  // namespace quarnlink
