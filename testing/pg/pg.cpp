// The throwaway PostgreSQL cluster (see pg.h): the server programs run as the
// postgres user in a child process that dies with the test process.
#include "testing/pg/pg.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/process/process.h"

namespace qtools::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSuperuser = "postgres";
// launch tries up to five ports, and it retries only after a start that failed because the server
// could not bind.
constexpr int kStartAttempts = 5;
// How long launch polls a freshly spawned server before it kills the server and gives up.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// How long Stop waits after SIGINT before it sends SIGKILL and reports the timeout.
constexpr auto kStopTimeout = std::chrono::seconds(15);

// The stand-in wrapper: a validator that accepts exactly the options the
// loader writes, the wrapper, and the server the loader creates tables on.
constexpr const char* kWrapperSql = R"sql(
CREATE FUNCTION quarnbase_fdw_validator(options text[], catalog oid) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  opt text;
  allowed text[];
BEGIN
  IF catalog = 'pg_catalog.pg_foreign_table'::regclass THEN
    allowed := ARRAY['db', 'collection', 'pipeline'];
  ELSIF catalog = 'pg_catalog.pg_attribute'::regclass THEN
    allowed := ARRAY['type', 'synthetic_type'];
  ELSE
    allowed := ARRAY[]::text[];
  END IF;
  FOREACH opt IN ARRAY coalesce(options, ARRAY[]::text[]) LOOP
    IF NOT split_part(opt, '=', 1) = ANY(allowed) THEN
      RAISE EXCEPTION 'invalid option "%"', split_part(opt, '=', 1);
    END IF;
  END LOOP;
END
$$;
CREATE FOREIGN DATA WRAPPER quarnbase_fdw VALIDATOR quarnbase_fdw_validator;
CREATE SERVER quarnbase_proxy_server FOREIGN DATA WRAPPER quarnbase_fdw;
)sql";

// The account the server programs run as: the postgres user when we are
// root, else ourselves.
struct Account {
  // True only when running as root; spawn then drops the supplementary groups and takes uid and
  // gid before exec.
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A non-root caller gets the default Account, so the programs run as the caller; root needs a
// postgres entry in the password database.
Result<Account> serverAccount() {
  if (geteuid() != 0) return Account{};
  const passwd* pw = getpwnam("postgres");
  if (pw == nullptr) return Errorf("running as root needs a postgres user to run the server as");
  return Account{true, pw->pw_uid, pw->pw_gid};
}

// Writes each byte as two lowercase hex digits, high nibble first: 16 bytes give 32 characters,
// and byte 0xa3 becomes "a3".
Result<std::string> randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  // A short read fails the whole call rather than returning fewer digits.
  if (!in.read(raw.data(), static_cast<std::streamsize>(raw.size()))) return Errorf("cannot read /dev/urandom");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The last lines of a log file, for error messages.
std::string logTail(const std::string& path) {
  // An unopenable file gives the empty text.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  constexpr size_t kTail = 2000;
  // Keeps the last 2000 characters: a 5000-character log contributes characters 3000 to 4999.
  if (text.size() > kTail) text = text.substr(text.size() - kTail);
  return text;
}

// Starts `args` as the server account in `dir`, output appended to `logPath`.
// The child gets SIGQUIT (the server's immediate shutdown) when we die.
Result<pid_t> spawn(const Account& account, const std::string& dir, const std::vector<std::string>& args,
                    const std::string& logPath) {
  // argv points into `args`, which lives until execve; the trailing null ends the list, as execve
  // requires.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's environment is exactly these two entries, so nothing from the test's own
  // environment reaches the server programs.
  char envPath[] = "PATH=/usr/bin:/bin";
  char envLocale[] = "LC_ALL=C";
  char* envp[] = {envPath, envLocale, nullptr};
  // Taken before fork so the child can tell whether the parent died before the death signal was
  // armed.
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) return Errorf("fork: %s", std::strerror(errno));
  // The parent returns the child's pid here; only the child runs the code below.
  if (pid > 0) return pid;

  // Child: only async-signal-safe calls from here on.
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int null = open("/dev/null", O_RDONLY);
  // Exit status 126 marks any setup failure in the child and 127 a failed exec; waitExit reports
  // either as the program's status.
  if (log < 0 || null < 0) _exit(126);
  // stdin comes from /dev/null, and stdout and stderr are appended to the log, so logTail can
  // quote the programs' own messages.
  dup2(null, 0);
  dup2(log, 1);
  dup2(log, 2);
  // The groups and gid are changed before setuid, because after giving up root the process may no
  // longer change them.
  if (account.switchUser && (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0)) {
    _exit(126);
  }
  // Set after the user switch, which clears it.
  prctl(PR_SET_PDEATHSIG, SIGQUIT);
  // If the parent exited before prctl ran, no signal would ever arrive; a changed parent pid shows
  // this, and the child quits.
  if (getppid() != parent) _exit(126);
  if (chdir(dir.c_str()) != 0) _exit(126);
  // execve does not search PATH, so args[0] must be a full path, as PgBinDir() supplies.
  execve(argv[0], argv.data(), envp);
  _exit(127);
}

// Waits for a child to end and returns its exit status (or -1 after a signal).
int waitExit(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, such as SIGKILL from launch or Stop, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string connectionError(PGconn* conn) {
  // A null connection means libpq could not allocate one; trailing newlines and spaces are trimmed
  // so the message fits on one line of an error.
  std::string message = conn ? PQerrorMessage(conn) : "out of memory";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// A password-authenticated connection over loopback.
Result<PGconn*> connect(int port, const std::string& user, const std::string& password, const std::string& db) {
  const std::string portText = std::to_string(port);
  // Both arrays end with a null, as PQconnectdbParams needs; the final 0 keeps dbname from being
  // expanded as a connection string.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {"127.0.0.1", portText.c_str(), user.c_str(), password.c_str(), db.c_str(), "disable",
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  // A failed connection is still freed with PQfinish, after its message has been copied out.
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    const std::string reason = connectionError(conn);
    PQfinish(conn);
    return Errorf("%s", reason);
  }
  return conn;
}

Result<PGresult*> run(PGconn* conn, const std::string& sql) {
  // PQexec runs every statement of a multi-statement text, which kWrapperSql relies on, and stops
  // at the first error.
  PGresult* res = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(res);
  // On success the caller owns the result and must PQclear it; on failure it is cleared here and
  // the connection's message is returned.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return res;
  PQclear(res);
  return Errorf("%s", connectionError(conn));
}

Status exec(PGconn* conn, const std::string& sql) {
  auto res = run(conn, sql);
  if (!res.ok()) return res.error();
  PQclear(*res);
  return {};
}

}  // namespace

// QT_PG_BINDIR is fixed at build time.
std::string PgBinDir() { return QT_PG_BINDIR; }

// The steps run in this order and stop at the first failure; the unique_ptr then destroys the
// cluster, and its destructor's Stop ends any started server and removes the folder.
Result<std::unique_ptr<PgCluster>> PgCluster::Start() {
  std::unique_ptr<PgCluster> cluster(new PgCluster());
  if (Status s = cluster->initialise(); !s.ok()) return s.error();
  if (Status s = cluster->launch(); !s.ok()) return s.error();
  if (Status s = cluster->prepare(); !s.ok()) return s.error();
  return cluster;
}

// The Status is discarded because a destructor cannot report it.
PgCluster::~PgCluster() { (void)Stop(); }

Status PgCluster::initialise() {
  auto account = serverAccount();
  if (!account.ok()) return account.error();
  // Under /tmp rather than $TMPDIR: the server account must reach the folder,
  // and its socket path must stay short.
  auto dir = TempDir::Make("quarn-pg", "/tmp");
  if (!dir.ok()) return dir.error();
  dir_ = std::move(*dir);
  // As root the folder goes to the postgres user, so initdb and the server, running as that user,
  // can write the data and the socket there.
  if (account->switchUser && chown(dir_.Path().c_str(), account->uid, account->gid) != 0) {
    return Errorf("cannot hand %s to the postgres user: %s", dir_.Path(), std::strerror(errno));
  }

  // Two independent 32-character passwords; the superuser's is kept only for prepare's
  // connections.
  auto super = randomHex(16);
  auto pass = randomHex(16);
  if (!super.ok()) return super.error();
  if (!pass.ok()) return pass.error();
  superPassword_ = *super;
  password_ = *pass;

  // initdb reads the superuser's password from a file; it lives only as
  // long as initdb runs.
  const std::string pwfile = dir_.Path("pwfile");
  {
    std::ofstream out(pwfile);
    out << superPassword_ << "\n";
  }
  // Only the owner may read the password file.
  chmod(pwfile.c_str(), 0600);
  if (account->switchUser && chown(pwfile.c_str(), account->uid, account->gid) != 0) {
    return Errorf("cannot hand %s to the postgres user: %s", pwfile, std::strerror(errno));
  }
  const std::string logPath = dir_.Path("initdb.log");
  // With -A scram-sha-256 every login, socket included, needs a password; --no-sync and
  // --no-locale make initdb quicker.
  auto pid = spawn(*account, dir_.Path(),
                   {PgBinDir() + "/initdb", "-D", dir_.Path("data"), "-U", kSuperuser, "-A", "scram-sha-256",
                    "--pwfile=" + pwfile, "-E", "UTF8", "--no-locale", "--no-sync", "--no-instructions"},
                   logPath);
  if (!pid.ok()) return pid.error();
  const int code = waitExit(*pid);
  // The password file is removed whether or not initdb succeeded.
  std::filesystem::remove(pwfile);
  if (code != 0) return Errorf("initdb failed (status %d): %s", code, logTail(logPath));
  return {};
}

Status PgCluster::launch() {
  auto account = serverAccount();
  if (!account.ok()) return account.error();
  const std::string logPath = dir_.Path("server.log");
  // Probed once; the answer decides both the listen addresses of each attempt and what Ipv6Host
  // reports.
  ipv6_ = IPv6LoopbackBindable(0);
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The port is only probed, not held, so another process may take it before the server binds.
    auto port = FreeLoopbackPort(ipv6_);
    if (!port.ok()) return port.error();
    auto pid = spawn(*account, dir_.Path(),
                     {PgBinDir() + "/postgres", "-D", dir_.Path("data"), "-p", std::to_string(*port), "-c",
                      ipv6_ ? "listen_addresses=127.0.0.1,::1" : "listen_addresses=127.0.0.1", "-c",
                      "unix_socket_directories=" + dir_.Path(), "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                      "synchronous_commit=off"},
                     logPath);
    if (!pid.ok()) return pid.error();
    // connect_timeout=2 keeps each ping short, so the loop checks the deadline and the child's
    // exit often.
    const std::string conninfo = "host=127.0.0.1 dbname=postgres connect_timeout=2 port=" + std::to_string(*port);
    const auto deadline = Clock::now() + kStartTimeout;
    bool exited = false;
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG: a reaped child means the server quit during startup; its log decides below
      // whether to retry.
      if (waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = true;
        break;
      }
      // PQping needs no credentials; PQPING_OK means the server accepts connections, and only then
      // are pid and port recorded.
      if (PQping(conninfo.c_str()) == PQPING_OK) {
        pid_ = *pid;
        port_ = *port;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      // A server still not answering at the deadline is killed and reaped before the error, so no
      // process outlives the failed start.
      kill(*pid, SIGKILL);
      waitExit(*pid);
      return Errorf("the server did not start within %d seconds: %s",
                    static_cast<int>(kStartTimeout.count()), logTail(logPath));
    }
    // Another process may have taken the port between our probe and the
    // server's bind; try another one.
    if (logTail(logPath).find("could not bind") == std::string::npos) {
      // Only a bind failure earns a retry; any other early exit is final.
      return Errorf("the server stopped while starting: %s", logTail(logPath));
    }
  }
  // Reached after the server failed to bind in every attempt.
  return Errorf("the server found no free port: %s", logTail(logPath));
}

Status PgCluster::prepare() {
  // Connects to the postgres database first, because the test role's database does not exist yet.
  auto conn = connect(port_, kSuperuser, superPassword_, "postgres");
  if (!conn.ok()) return conn.error();
  // The password is hex digits only, so it fits inside the single quotes; the role and its
  // database share the name user_.
  Status s = exec(*conn, "CREATE ROLE " + user_ + " LOGIN PASSWORD '" + password_ + "';");
  if (s.ok()) s = exec(*conn, "CREATE DATABASE " + user_ + " OWNER " + user_ + ";");
  // The first connection is closed whether or not the statements succeeded.
  PQfinish(*conn);
  if (!s.ok()) return Errorf("cannot create the test role: %v", s.error());

  // The kept session is in the test role's database, so the wrapper and any tables the tests
  // create land there.
  conn = connect(port_, kSuperuser, superPassword_, user_);
  if (!conn.ok()) return conn.error();
  // From here on Stop closes this connection, even when the setup below fails.
  admin_ = *conn;
  s = exec(admin_, kWrapperSql);
  // Without this grant the test role could not create foreign tables on the server.
  if (s.ok()) s = exec(admin_, "GRANT USAGE ON FOREIGN SERVER quarnbase_proxy_server TO " + user_ + ";");
  if (!s.ok()) return Errorf("cannot install the stand-in wrapper: %v", s.error());
  return {};
}

Status PgCluster::Stop() {
  // The pointer is reset so a second Stop skips the close.
  if (admin_ != nullptr) {
    PQfinish(admin_);
    admin_ = nullptr;
  }
  Status result;
  if (pid_ > 0) {
    kill(pid_, SIGINT);  // fast shutdown
    // The server is polled every 10 ms; after 15 seconds it is killed and the timeout is reported,
    // but the folder is still removed.
    const auto deadline = Clock::now() + kStopTimeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitExit(pid_);
        result = Errorf("the server did not stop within %d seconds", static_cast<int>(kStopTimeout.count()));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reset so later calls skip the shutdown.
    pid_ = -1;
  }
  // A shutdown error takes precedence over a removal error, so the first failure is the one
  // reported.
  if (Status removed = dir_.Remove(); !removed.ok() && result.ok()) result = removed;
  return result;
}

// Uses admin_, the superuser session in the test role's database, which exists only between a
// successful Start and Stop.
Status PgCluster::Exec(const std::string& sql) { return exec(admin_, sql); }

// Every value arrives as text, and libpq gives "" for a NULL; SHOW listen_addresses, for example,
// yields one row with one column.
Result<PgCluster::Rows> PgCluster::Query(const std::string& sql) {
  auto res = run(admin_, sql);
  if (!res.ok()) return res.error();
  Rows rows;
  for (int r = 0; r < PQntuples(*res); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(*res); ++c) row.emplace_back(PQgetvalue(*res, r, c));
    rows.push_back(std::move(row));
  }
  PQclear(*res);
  return rows;
}

}  // namespace qtools::testing
