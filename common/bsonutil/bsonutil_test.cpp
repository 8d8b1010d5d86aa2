// Start-up values of the document helpers.
#include "common/bsonutil/bsonutil.h"

#include <gtest/gtest.h>

namespace qtools::bsonutil {
namespace {

TEST(Init, CreatesTheStartUpValues) {
  Init();
  Init();  // a second start-up changes nothing
  EXPECT_EQ(ErrNoSuchField().Message(), "no such field");
  EXPECT_EQ(Float64Type(), bson::Kind::Double);
  EXPECT_EQ(bson::TypeName(bson::Value(1.5)), "float64");
}

}  // namespace
}  // namespace qtools::bsonutil
