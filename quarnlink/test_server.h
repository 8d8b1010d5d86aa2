// What the driver tests share: a stand-in server started in-process on an
// ephemeral loopback port, and the dial description that reaches it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarnlink/quarnlink.h"
#include "testing/quarnd/datafile.h"
#include "testing/quarnd/server.h"

namespace quarnlink::testsupport {

namespace quarnd = qtools::testing;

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

/// A dial description for the given addresses with a short time-out.
inline DialInfo DialTo(std::vector<std::string> addrs,
                       std::chrono::nanoseconds timeout = std::chrono::milliseconds(1500)) {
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

/// An address on loopback where nothing listens.
inline std::string DeadAddress() {
  quarnd::QuarndServer probe{quarnd::Options{}};
  EXPECT_TRUE(probe.Start().ok());
  const std::string addr = probe.Address();
  probe.Stop();
  return addr;
}

}  // namespace quarnlink::testsupport
