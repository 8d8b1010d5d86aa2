// What the loader's server tests share: the one throwaway cluster of the
// test binary, a clean database before each test, schema files in a
// temporary folder, a captured process log, and runs of the quarnsql program.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/pg/pg.h"
#include "testing/process/process.h"
#include "testing/tmpdir/tmpdir.h"

namespace qtools::quarnsql::testsupport {

/// The cluster started for this test binary.
testing::PgCluster& Cluster();

/// A URL for the test role over loopback, with its password.
std::string TestUrl();

/// Catalogue rows of a query run as the superuser; fails the test on error.
testing::PgCluster::Rows Query(const std::string& sql);

//! Base of the server tests: the database is emptied of tables and views,
//! and of schemas named like a role, before each test; the process
//! log is captured; files are written to a temporary folder removed afterwards.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Writes `text` to a new file in the test's folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text);
  /// The messages logged since the test began, without time stamps.
  std::vector<std::string> LogLines() const;

  testing::TempDir dir_{"quarnsql-test"};
  std::ostringstream log_;
};

//! What a run of the quarnsql program left behind.
using Run = testing::ProcessRun;

/// Runs the quarnsql program with `args`, `input` on its standard input.
Run RunQuarnsql(const std::vector<std::string>& args, const std::string& input = "",
                testing::StandardStreams streams = {});

}  // namespace qtools::quarnsql::testsupport
