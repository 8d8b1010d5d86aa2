// The throwaway realm: the user's ticket in the handed-out cache, the
// services' keys in the keytab, no ticket without the cache, an expired one
// on request, and nothing left once it stops.
#include "testing/kdc/kdc.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qtools::testing {
namespace {

TEST(Kdc, HandsOutTheUsersTicketAndTheServicesKeysThenRemovesEverything) {
  auto started = Kdc::Start({"quarnbase/localhost", "other/localhost"});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Kdc& kdc = **started;
  const std::string dir = kdc.Dir();

  const auto tickets = RunProgram(QT_KLIST, {}, "", {}, kdc.Env());
  EXPECT_EQ(tickets.status, 0) << tickets.err;
  EXPECT_NE(tickets.out.find("Default principal: alice@QUARN.TEST"), std::string::npos) << tickets.out;
  EXPECT_NE(tickets.out.find("krbtgt/QUARN.TEST@QUARN.TEST"), std::string::npos) << tickets.out;

  const auto keys = RunProgram(QT_KLIST, {"-k"}, "", {}, kdc.Env());
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(keys.out.find("quarnbase/localhost@QUARN.TEST"), std::string::npos) << keys.out;
  EXPECT_NE(keys.out.find("other/localhost@QUARN.TEST"), std::string::npos) << keys.out;
  EXPECT_EQ(keys.out.find("alice@"), std::string::npos) << "the user's key is no service's: " << keys.out;

  const auto none = RunProgram(QT_KLIST, {}, "", {}, kdc.EnvWithoutTicket());
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("No credentials cache found"), std::string::npos) << none.err;

  // The expired ticket is still in its cache, where it is no longer valid.
  auto expired = kdc.EnvWithExpiredTicket();
  ASSERT_TRUE(expired.ok()) << expired.error().Message();
  const auto stale = RunProgram(QT_KLIST, {}, "", {}, *expired);
  EXPECT_NE(stale.out.find("krbtgt/QUARN.TEST@QUARN.TEST"), std::string::npos) << stale.out;
  EXPECT_NE(RunProgram(QT_KLIST, {"-s"}, "", {}, *expired).status, 0);

  ASSERT_TRUE(kdc.Stop().ok());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(kdc.Stop().ok()) << "a second stop does nothing";
}

}  // namespace
}  // namespace qtools::testing
