// Shared pieces of the loader's server tests (see test_support.h).
#include "quarnsql/test_support.h"

#include <fstream>
#include <iostream>

#include "common/log/log.h"
#include "testing/pg/pg_environment.h"

namespace qtools::quarnsql::testsupport {
namespace {

// Registered during static initialisation, so Google Test starts the shared cluster before any
// test runs and owns the environment object afterwards.
static auto* const env = ::testing::AddGlobalTestEnvironment(new testing::PgEnvironment);

// Drops every table, foreign table and view of schema public, and every
// schema named like a role (as the test role's, which some tests make).
constexpr const char* kResetSql = R"sql(
DO $$
DECLARE r record;
BEGIN
  FOR r IN SELECT c.oid::regclass AS name, c.relkind FROM pg_class c
           WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('v', 'f', 'r')
           ORDER BY c.relkind = 'v' DESC LOOP
    EXECUTE format('DROP %s IF EXISTS %s CASCADE',
                   CASE r.relkind WHEN 'v' THEN 'VIEW' WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END, r.name);
  END LOOP;
  FOR r IN SELECT n.nspname FROM pg_namespace n JOIN pg_roles a ON a.rolname = n.nspname LOOP
    EXECUTE format('DROP SCHEMA %I CASCADE', r.nspname);
  END LOOP;
END
$$;
)sql";

}  // namespace

testing::PgCluster& Cluster() { return testing::PgEnvironment::Cluster(); }

std::string TestUrl() {
  return "postgresql://" + Cluster().User() + ":" + Cluster().Password() + "@127.0.0.1:" +
         std::to_string(Cluster().Port()) + "/" + Cluster().User() + "?sslmode=disable";
}

testing::PgCluster::Rows Query(const std::string& sql) {
  auto rows = Cluster().Query(sql);
  // A failed query records a non-fatal failure naming the SQL and returns no rows, so the test
  // goes on to its later checks.
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  return rows.ok() ? *rows : testing::PgCluster::Rows{};
}

void ServerTest::SetUp() {
  // The reset runs before log capture begins, so its outcome never shows in LogLines; a failure
  // here stops the test before its body.
  Status reset = Cluster().Exec(kResetSql);
  ASSERT_TRUE(reset.ok()) << reset.error().Message();
  log::Init();
  // Each test writes to its own stream, so LogLines sees only that test's messages.
  log::ProcessLogger().SetWriter(log_);
}

// Points the logger back at standard error before the fixture and its log_ stream are destroyed.
void ServerTest::TearDown() { log::ProcessLogger().SetWriter(std::cerr); }

std::string ServerTest::WriteFile(const std::string& name, const std::string& text) {
  const std::string path = dir_.Path(name);
  // Binary mode writes the bytes of text unchanged, and an existing file of that name is
  // truncated.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::vector<std::string> ServerTest::LogLines() const { return testing::LogMessages(log_.str()); }

Run RunQuarnsql(const std::vector<std::string>& args, const std::string& input, testing::StandardStreams streams) {
  return testing::RunProgram(QT_QUARNSQL_PATH, args, input, streams);
}

}  // namespace qtools::quarnsql::testsupport
