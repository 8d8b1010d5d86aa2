// Tests of the throwaway PostgreSQL cluster: logins, the stand-in wrapper's
// option checks, and a clean stop.
#include "testing/pg/pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <string>

#include "testing/pg/pg_environment.h"

namespace qtools::testing {
namespace {

// Registered during static initialisation, so the one shared cluster starts before the first test
// and stops after the last.
static auto* const env = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

// Whether a login with these connection parameters succeeds.
bool canLogin(const std::string& host, int port, const std::string& user, const std::string& password) {
  // Always logs in to the database named after the user, since the test role's database has the
  // role's name.
  const std::string portText = std::to_string(port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {host.c_str(), portText.c_str(), user.c_str(), password.c_str(),
                          user.c_str(), "disable", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  // PQstatus reports a null connection as bad, so an allocation failure counts as a failed login.
  const bool ok = PQstatus(conn) == CONNECTION_OK;
  PQfinish(conn);
  return ok;
}

TEST(PgCluster, TestRoleLogsInWithItsPasswordOnly) {
  PgCluster& pg = PgEnvironment::Cluster();
  EXPECT_TRUE(canLogin(pg.Host(), pg.Port(), pg.User(), pg.Password()));
  // A host that is a folder makes libpq use the Unix socket there, and that path also demands the
  // password.
  EXPECT_TRUE(canLogin(pg.SocketDir(), pg.Port(), pg.User(), pg.Password()));
  EXPECT_FALSE(canLogin(pg.Host(), pg.Port(), pg.User(), pg.Password() + "x"));
  EXPECT_FALSE(canLogin(pg.Host(), pg.Port(), pg.User(), ""));
  // The superuser has a password too, so an empty one is refused.
  EXPECT_FALSE(canLogin(pg.Host(), pg.Port(), "postgres", ""));
}

TEST(PgCluster, ListensOnLoopbackOnly) {
  PgCluster& pg = PgEnvironment::Cluster();
  auto rows = pg.Query("SHOW listen_addresses");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // Expects exactly the listen_addresses that launch passed, which depend on whether the machine
  // has ::1.
  EXPECT_EQ((*rows)[0][0], pg.Ipv6Host().empty() ? "127.0.0.1" : "127.0.0.1,::1");
  if (!pg.Ipv6Host().empty()) {
    EXPECT_TRUE(canLogin(pg.Ipv6Host(), pg.Port(), pg.User(), pg.Password()));
  }
}

TEST(PgCluster, StandInWrapperAcceptsExactlyTheLoaderOptions) {
  PgCluster& pg = PgEnvironment::Cluster();
  struct Case {
    std::string statement;
    bool accepted;
  };
  // t_case is refused because the quoted "DB" keeps its case and the validator compares exactly;
  // the ALTER SERVER is refused because server options meet the validator's empty allowed list.
  const Case cases[] = {
      {"CREATE FOREIGN TABLE t_all (a varchar OPTIONS (type 'ObjectId'), b varchar OPTIONS (synthetic_type "
       "'filter')) SERVER quarnbase_proxy_server OPTIONS (db 'd', collection 'c', pipeline '[]')",
       true},
      {"CREATE FOREIGN TABLE t_none (a varchar) SERVER quarnbase_proxy_server", true},
      {"CREATE FOREIGN TABLE t_bad (a varchar) SERVER quarnbase_proxy_server OPTIONS (host 'x')", false},
      {"CREATE FOREIGN TABLE t_col (a varchar OPTIONS (db 'x')) SERVER quarnbase_proxy_server", false},
      {"CREATE FOREIGN TABLE t_case (a varchar) SERVER quarnbase_proxy_server OPTIONS (\"DB\" 'x')", false},
      {"ALTER SERVER quarnbase_proxy_server OPTIONS (db 'x')", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pg.Exec(c.statement).ok(), c.accepted) << c.statement;
  }
  // Only the two accepted tables exist afterwards, so the refused statements left nothing behind.
  auto rows = pg.Query(
      "SELECT c.relname, array_to_string(t.ftoptions, ',') FROM pg_foreign_table t "
      "JOIN pg_class c ON c.oid = t.ftrelid ORDER BY 1");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // The table options are stored as name=value texts in the order they were given.
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"t_all", "db=d,collection=c,pipeline=[]"}));
  EXPECT_EQ((*rows)[1][0], "t_none");
}

TEST(PgCluster, StopEndsTheServerAndRemovesItsFolder) {
  // A second cluster next to the shared one shows that two can run at once on different ports, and
  // its Stop can be checked without touching the shared one.
  auto second = PgCluster::Start();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  PgCluster& pg = **second;
  EXPECT_NE(pg.Port(), PgEnvironment::Cluster().Port());
  const std::string dir = pg.SocketDir();
  const int port = pg.Port();
  const std::string user = pg.User(), password = pg.Password();
  ASSERT_TRUE(canLogin(pg.Host(), port, user, password));

  ASSERT_TRUE(pg.Stop().ok());
  EXPECT_FALSE(std::filesystem::exists(dir));
  // After Stop nothing accepts the test role's login on the old port any more.
  EXPECT_FALSE(canLogin("127.0.0.1", port, user, password));
  // A second Stop does nothing and still succeeds.
  EXPECT_TRUE(pg.Stop().ok());
}

}  // namespace
}  // namespace qtools::testing
