// A GoogleTest environment that starts one throwaway PostgreSQL cluster for
// all the tests of a binary and stops it after them. Register it once per
// test binary:
//   static auto* const env = ::testing::AddGlobalTestEnvironment(new qtools::testing::PgEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/pg/pg.h"

namespace qtools::testing {

class PgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto cluster = PgCluster::Start();
    ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
    instance() = std::move(*cluster);
  }
  void TearDown() override {
    if (instance()) {
      EXPECT_TRUE(instance()->Stop().ok());
    }
    instance().reset();
  }

  /// The running cluster of this test binary.
  static PgCluster& Cluster() { return *instance(); }

 private:
  static std::unique_ptr<PgCluster>& instance() {
    static std::unique_ptr<PgCluster> cluster;
    return cluster;
  }
};

}  // namespace qtools::testing
