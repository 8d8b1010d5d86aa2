// Address splitting, which custom dial functions rely on too.
#include "quarnlink/conn.h"

#include <gtest/gtest.h>

namespace quarnlink {
namespace {

TEST(DriverConn, SplitHostPort) {
  struct Case {
    const char* address;
    const char* host;
    uint16_t port;
    const char* error;
  } cases[] = {
      {"localhost:27017", "localhost", 27017, nullptr},
      {"10.0.0.1:1", "10.0.0.1", 1, nullptr},
      {"[::1]:27018", "::1", 27018, nullptr},
      {"localhost", nullptr, 0, "address localhost: missing port in address"},
      {"[::1]", nullptr, 0, "address [::1]: missing port in address"},
      {"[::1:27017", nullptr, 0, "address [::1:27017: missing ']'"},
      {"host:", nullptr, 0, "address host:: missing port in address"},
      {"host:0", nullptr, 0, "address host:0: invalid port"},
      {"host:65536", nullptr, 0, "address host:65536: invalid port"},
      {"host:12ab", nullptr, 0, "address host:12ab: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = SplitHostPort(c.address);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(DriverConn, DeadlineAfterZeroIsNone) {
  EXPECT_EQ(DeadlineAfter(std::chrono::nanoseconds(0)), kNoDeadline);
  EXPECT_LT(DeadlineAfter(std::chrono::seconds(1)), kNoDeadline);
}

}  // namespace
}  // namespace quarnlink
