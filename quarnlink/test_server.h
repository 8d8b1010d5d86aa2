// What the driver tests share: a stand-in server started in-process on an
// ephemeral loopback port, the dial description that reaches it, and a
// loopback port where nothing listens.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quarnlink/quarnlink.h"
#include "testing/net/net.h"
#include "testing/quarnd/datafile.h"
#include "testing/quarnd/server.h"

namespace quarnlink::testsupport {

namespace quarnd = qtools::testing;
using qtools::testing::ClosedPort;

//! The time-out of a dial that is to succeed: generous, because a dial ends
//! as soon as it has its server and a loaded machine may be slow to get there.
//! Tests that wait for a dial to fail give a short time-out of their own.
inline constexpr std::chrono::seconds kPatientTimeout{10};

//! A started stand-in server; stops when destroyed.
inline std::unique_ptr<quarnd::QuarndServer> StartServer(quarnd::Options options) {
  auto server = std::make_unique<quarnd::QuarndServer>(std::move(options));
  auto st = server->Start();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return server;
}

/// Options holding the data of a data-file text.
inline quarnd::Options OptionsFrom(std::string_view dataFile) {
  quarnd::Options options;
  auto parsed = quarnd::ParseDataFile(dataFile);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  if (parsed.ok()) {
    options.Data = parsed->Data;
    options.Users = parsed->Users;
  }
  return options;
}

/// A dial description for the given addresses.
inline DialInfo DialTo(std::vector<std::string> addrs, std::chrono::nanoseconds timeout = kPatientTimeout) {
  DialInfo info;
  info.Addrs = std::move(addrs);
  info.Timeout = timeout;
  return info;
}

/// The names of the commands a server received, in order.
inline std::vector<std::string> CommandNames(const quarnd::QuarndServer& server) {
  std::vector<std::string> names;
  for (const auto& c : server.ReceivedCommands()) names.push_back(c.Command.empty() ? "" : c.Command.front().Name);
  return names;
}

/// How many of the received commands have the name `name`.
inline size_t CountCommands(const quarnd::QuarndServer& server, const std::string& name) {
  const auto names = CommandNames(server);
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

//! A TCP connection's keepalive settings, as getsockopt reads them.
struct KeepAlive {
  int On = 0;
  int Idle = 0;      // seconds
  int Interval = 0;  // seconds
  int Probes = 0;
  bool operator==(const KeepAlive&) const = default;
};

/// The keepalive settings of every socket of this process that is connected
/// to `port` on loopback: the driver's own connections to a test server.
inline std::vector<KeepAlive> KeepAliveOfConnectionsTo(uint16_t port) {
  std::vector<KeepAlive> found;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) != port) continue;
    KeepAlive k;
    auto get = [fd](int level, int name, int& out) {
      socklen_t size = sizeof out;
      ::getsockopt(fd, level, name, &out, &size);
    };
    get(SOL_SOCKET, SO_KEEPALIVE, k.On);
    get(IPPROTO_TCP, TCP_KEEPIDLE, k.Idle);
    get(IPPROTO_TCP, TCP_KEEPINTVL, k.Interval);
    get(IPPROTO_TCP, TCP_KEEPCNT, k.Probes);
    found.push_back(k);
  }
  return found;
}

/// The keepalive settings that the driver gives its connections.
inline KeepAlive DriverKeepAlive() {
  return {1, static_cast<int>(kKeepAliveIdle.count()), static_cast<int>(kKeepAliveInterval.count()),
          kKeepAliveProbes};
}

}  // namespace quarnlink::testsupport
