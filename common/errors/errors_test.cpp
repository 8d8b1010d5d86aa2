/*
 * Checks that a Result holds either a value or an Errorf error, and that a Status made by wrapping
 * a cause puts the cause's message after the context text and ": ".
 */
#include "common/errors/errors.h"

#include <gtest/gtest.h>

namespace qtools {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return Errorf("%d is odd", n);
  return n / 2;
}

Status connect(bool fail) {
  if (fail) return Errorf("error connecting to db server: %v", Error("no reachable servers"));
  return {};
}

TEST(Result, CarriesValueOrError) {
  auto good = half(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "3 is odd");
}

TEST(Status, WrapsTheCauseAfterAColon) {
  EXPECT_TRUE(connect(false).ok());
  auto s = connect(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "error connecting to db server: no reachable servers");
}

}  // namespace
}  // namespace qtools
