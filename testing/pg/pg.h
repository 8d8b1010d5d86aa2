// A throwaway PostgreSQL 15 cluster for tests, benchmarks and the demo:
// initdb into a temporary folder (as the postgres user when run as root, since
// the server refuses to run as root), a server on loopback (127.0.0.1, and
// ::1 where the machine has it) at a free port and on a socket in that
// folder, password authentication everywhere, and a test role whose database
// has its name. The database holds the stand-in foreign-data wrapper
// `quarnbase_fdw`, whose validator accepts exactly the table options db,
// collection, pipeline and the column options type, synthetic_type, and the
// server `quarnbase_proxy_server` on it. The cluster is stopped and its
// folder removed when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "testing/tmpdir/tmpdir.h"

struct pg_conn;

namespace qtools::testing {

//! The folder of the PostgreSQL server programs (initdb, postgres, psql).
std::string PgBinDir();

class PgCluster {
 public:
  //! Rows of a query result, each a list of texts (a null reads as the empty text).
  using Rows = std::vector<std::vector<std::string>>;

  /// Creates, starts and prepares a new cluster, or the reason it could not.
  static Result<std::unique_ptr<PgCluster>> Start();
  /// Stops the server and removes its folder.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  /// Stops the server (fast shutdown) and removes the folder; later calls do nothing.
  Status Stop();

  /// The loopback address the server listens on.
  std::string Host() const { return "127.0.0.1"; }
  /// The IPv6 loopback address the server also listens on, or empty when
  /// the machine has none.
  std::string Ipv6Host() const { return ipv6_ ? "::1" : ""; }
  /// The server's TCP port.
  int Port() const { return port_; }
  /// The folder holding the server's Unix socket.
  const std::string& SocketDir() const { return dir_.Path(); }
  /// The test role's name, which is also its database's name.
  const std::string& User() const { return user_; }
  /// The test role's password.
  const std::string& Password() const { return password_; }

  /// Runs statements as the superuser in the test role's database.
  Status Exec(const std::string& sql);
  /// Runs one query as the superuser in the test role's database.
  Result<Rows> Query(const std::string& sql);

 private:
  PgCluster() = default;
  Status initialise();
  Status launch();
  Status prepare();

  TempDir dir_;
  std::string superPassword_;
  std::string user_ = "quarntest";
  std::string password_;
  int port_ = 0;
  bool ipv6_ = false;
  pid_t pid_ = -1;
  pg_conn* admin_ = nullptr;
};

}  // namespace qtools::testing
