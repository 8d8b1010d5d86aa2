// pg-standin: starts a throwaway PostgreSQL cluster with the stand-in
// foreign-data wrapper for scripts (the demo), prints how to reach it as
// shell assignments (with the folder of the server's programs, psql among
// them), and stops it on SIGTERM, SIGINT or SIGHUP.
//
//   pg-standin > pg.env &    # then: . pg.env once it holds PG_READY=1
#include <signal.h>

#include <iostream>

#include "testing/pg/pg.h"

int main() {
  // Block the stop signals before the cluster exists, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto cluster = qtools::testing::PgCluster::Start();
  if (!cluster.ok()) {
    std::cerr << "pg-standin: " << cluster.error().Message() << "\n";
    return 1;
  }
  const auto& pg = **cluster;
  std::cout << "PGHOST=" << pg.Host() << "\n"
            << "PGPORT=" << pg.Port() << "\n"
            << "PGUSER=" << pg.User() << "\n"
            << "PGPASSWORD=" << pg.Password() << "\n"
            << "PGDATABASE=" << pg.User() << "\n"
            << "PG_SOCKET_DIR=" << pg.SocketDir() << "\n"
            << "PG_BINDIR=" << qtools::testing::PgBinDir() << "\n"
            << "PG_READY=1" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  auto stopped = (*cluster)->Stop();
  if (!stopped.ok()) {
    std::cerr << "pg-standin: " << stopped.error().Message() << "\n";
    return 1;
  }
  return 0;
}
