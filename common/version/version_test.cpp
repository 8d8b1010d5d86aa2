// Version block test.
#include "common/version/version.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qtools::version {
namespace {

TEST(Print, WritesTheVersionBlock) {
  // The revision is the one this build recorded, and the second line holds
  // nothing else after "git version: ".
  EXPECT_EQ(GitRevision, QT_RECORDED_REVISION);
  std::ostringstream out;
  Print("quarnvorsk", out);
  EXPECT_EQ(out.str(), "quarnvorsk version: 1.1.3\ngit version: " + std::string(GitRevision) + "\n");
}

}  // namespace
}  // namespace qtools::version
