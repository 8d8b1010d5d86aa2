// Address splitting, which custom dial functions rely on too, and the
// default port the driver gives a seed without one.
#include "quarnlink/conn.h"

#include <gtest/gtest.h>

namespace quarnlink {
namespace {

// What a split gives, as one line: "host port" or the error.
std::string describeSplit(std::string_view address) {
  auto r = SplitHostPort(address);
  if (!r.ok()) return "error: " + r.error().Message();
  return r->first + " " + std::to_string(r->second);
}

// Each text as a seed list or a server gives it: how it splits as it stands,
// the address the driver dials for it, and how that address splits.
TEST(DriverConn, SplitAndNormalize) {
  struct Case {
    const char* text;
    const char* split;
    const char* normalized;
    const char* dialed;
  } cases[] = {
      {"localhost:27017", "localhost 27017", "localhost:27017", "localhost 27017"},
      {"10.0.0.1:1", "10.0.0.1 1", "10.0.0.1:1", "10.0.0.1 1"},
      {"localhost", "error: address localhost: missing port in address", "localhost:27017", "localhost 27017"},
      {"[::1]:27018", "::1 27018", "[::1]:27018", "::1 27018"},
      {"[::1]", "error: address [::1]: missing port in address", "[::1]:27017", "::1 27017"},
      // A bare IPv6 literal has no port: "::1" is not host ":" and port 1.
      {"::1", "error: address ::1: missing port in address", "[::1]:27017", "::1 27017"},
      {"2001:db8::8", "error: address 2001:db8::8: missing port in address", "[2001:db8::8]:27017",
       "2001:db8::8 27017"},
      {"::ffff:127.0.0.1", "error: address ::ffff:127.0.0.1: missing port in address", "[::ffff:127.0.0.1]:27017",
       "::ffff:127.0.0.1 27017"},
      // The zone goes to the resolver with the literal.
      {"fe80::1%eth0", "error: address fe80::1%eth0: missing port in address", "[fe80::1%eth0]:27017",
       "fe80::1%eth0 27017"},
      {"[fe80::1%eth0]:5", "fe80::1%eth0 5", "[fe80::1%eth0]:5", "fe80::1%eth0 5"},
      // Not an address, but shaped like a literal: the resolver refuses it.
      {":::", "error: address :::: missing port in address", "[:::]:27017", "::: 27017"},
      // A port given twice ("--host a:1 --port 2") makes a text of that shape too.
      {"a:1:2", "error: address a:1:2: missing port in address", "[a:1:2]:27017", "a:1:2 27017"},
      // What cannot be read stays as it is, for dialing to report.
      {"[::1", "error: address [::1: missing ']'", "[::1", "error: address [::1: missing ']'"},
      {"[::1:27017", "error: address [::1:27017: missing ']'", "[::1:27017", "error: address [::1:27017: missing ']'"},
      {"[::1]x", "error: address [::1]x: missing port in address", "[::1]x",
       "error: address [::1]x: missing port in address"},
      {"[::1]:5:6", "error: address [::1]:5:6: invalid port", "[::1]:5:6", "error: address [::1]:5:6: invalid port"},
      {"host:", "error: address host:: missing port in address", "host:",
       "error: address host:: missing port in address"},
      {"host:0", "error: address host:0: invalid port", "host:0", "error: address host:0: invalid port"},
      {"host:65536", "error: address host:65536: invalid port", "host:65536",
       "error: address host:65536: invalid port"},
      {"host:12ab", "error: address host:12ab: invalid port", "host:12ab", "error: address host:12ab: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeSplit(c.text), c.split);
    const ServerAddr addr = NormalizedAddr(c.text);
    EXPECT_EQ(addr.String(), c.normalized);
    EXPECT_EQ(describeSplit(addr.String()), c.dialed);
  }
}

TEST(DriverConn, DeadlineAfterZeroIsNone) {
  EXPECT_EQ(DeadlineAfter(std::chrono::nanoseconds(0)), kNoDeadline);
  EXPECT_LT(DeadlineAfter(std::chrono::seconds(1)), kNoDeadline);
}

}  // namespace
}  // namespace quarnlink
