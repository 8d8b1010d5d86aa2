// quarnvorsk with --authenticationMechanism GSSAPI, run as a user runs it
// with a Kerberos ticket from a real KDC, against the stand-in executable
// holding the service's key: the whole export, the service and host options,
// a run without a ticket and with a password, the authentication database,
// and --ssl, which carries the login over TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/kdc/kdc.h"
#include "testing/process/process.h"
#include "testing/quarnd/standin_process.h"
#include "testing/tls/certs.h"
#include "testing/tmpdir/tmpdir.h"

namespace {

namespace fs = std::filesystem;
using qtools::testing::Environment;
using qtools::testing::Kdc;
using qtools::testing::MakeTestCertificates;
using qtools::testing::ProcessRun;
using qtools::testing::RunProgram;
using qtools::testing::StandinProcess;
using qtools::testing::TempDir;
using Lines = std::vector<std::string>;

//! The realm, started once for all tests.
class Realm : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = Kdc::Start({"quarnbase/localhost", "custom/localhost"});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    kdc = std::move(*started);
  }
  void TearDown() override { kdc.reset(); }

  static inline std::unique_ptr<Kdc> kdc;
};

[[maybe_unused]] const auto* const realm = ::testing::AddGlobalTestEnvironment(new Realm);

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The people example, readable by the realm's user only.
const char* kPeople = R"(
users:
  - {db: $external, user: alice@QUARN.TEST, mechanisms: [GSSAPI]}
databases:
  test:
    people:
      documents:
        - {_id: !oid 5f0c6a1e2b3c4d5e6f708192, name: Ann, tags: [a, b]}
        - {_id: !oid 5f0c6a1e2b3c4d5e6f708193, name: Bob, tags: [c]}
    system.indexes:
      documents: [{name: x}]
)";

class GssapiCli : public ::testing::Test {
 protected:
  // The stand-in accepting GSSAPI logins for `args`' service principal.
  std::unique_ptr<StandinProcess> standin(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--seed", "7"});
    auto server = std::make_unique<StandinProcess>(QUARND_STANDIN, dir_.Path(), kPeople, args, Realm::kdc->Env());
    EXPECT_FALSE(server->Port().empty()) << server->StartError();
    return server;
  }
  // A GSSAPI export of database test from `server`, in the environment `env`.
  static ProcessRun exportWith(const StandinProcess& server, const Lines& args, const Environment& env) {
    Lines all = {"--port", server.Port(), "--authenticationMechanism", "GSSAPI", "-d", "test"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(QUARNVORSK, all, "", {}, env);
  }

  TempDir dir_{"quarnvorsk-gssapi"};
};

TEST_F(GssapiCli, ExportsWithTheUsersTicket) {
  const std::string schema = readFile(PEOPLE_SCHEMA_FILE);
  auto server = standin();
  for (const Lines& user : {Lines{"-u", "alice@QUARN.TEST"}, Lines{}}) {
    Lines args = {"--host", "localhost", "-o", dir_.Path("people.yaml")};
    args.insert(args.end(), user.begin(), user.end());
    const auto run = exportWith(*server, args, Realm::kdc->Env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(dir_.Path("people.yaml")), schema);
  }
}

TEST_F(GssapiCli, ServiceAndHostOptionsNameThePrincipalAskedFor) {
  auto server = standin({"--gssapi-service", "custom"});
  const auto named = exportWith(*server,
                                {"--host", "127.0.0.1", "--gssapiServiceName", "custom", "--gssapiHostName",
                                 "localhost", "-u", "alice@QUARN.TEST"},
                                Realm::kdc->Env());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("table: people"), std::string::npos) << named.out;

  struct Refusal {
    Lines args;
    std::string reason;
  } refusals[] = {
      // Without them the ticket is asked for quarnbase on the address's
      // host, and the refusal says how to name the host.
      {{"--host", "127.0.0.1"},
       "(Server quarnbase/127.0.0.1@QUARN.TEST not found in Kerberos database); 127.0.0.1 is an address: "
       "--gssapiHostName gives the host name of the server's principal"},
      // A service the realm does not know.
      {{"--host", "localhost", "--gssapiServiceName", "nosuch"},
       "(Server nosuch/localhost@QUARN.TEST not found in Kerberos database)"},
      // A service the realm knows, but not this server's: the server refuses the ticket.
      {{"--host", "localhost"}, "login failed"},
  };
  for (const auto& r : refusals) {
    Lines args = r.args;
    args.insert(args.end(), {"-u", "alice@QUARN.TEST"});
    const auto run = exportWith(*server, args, Realm::kdc->Env());
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(r.args);
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_TRUE(run.errLines()[0].starts_with("Failed: can't create session: error connecting to db server: "))
        << run.err;
    EXPECT_NE(run.errLines()[0].find(r.reason), std::string::npos) << run.err;
  }
}

TEST_F(GssapiCli, WithoutATicketAPasswordGetsOne) {
  auto server = standin();
  const Lines alice = {"--host", "localhost", "-u", "alice@QUARN.TEST"};
  auto withPassword = [&](const std::string& password) {
    Lines args = alice;
    args.insert(args.end(), {"-p", password});
    return args;
  };
  const std::string failed = "Failed: can't create session: error connecting to db server: GSSAPI login: ";

  const auto noTicket = exportWith(*server, alice, Realm::kdc->EnvWithoutTicket());
  EXPECT_EQ(noTicket.status, 1);
  ASSERT_EQ(noTicket.errLines().size(), 1u) << noTicket.err;
  EXPECT_TRUE(noTicket.errLines()[0].starts_with(failed)) << noTicket.err;
  EXPECT_NE(noTicket.err.find("No Kerberos credentials available"), std::string::npos) << noTicket.err;

  const auto password = exportWith(*server, withPassword(Realm::kdc->UserPassword()), Realm::kdc->EnvWithoutTicket());
  EXPECT_EQ(password.status, 0) << password.err;
  EXPECT_NE(password.out.find("table: people"), std::string::npos) << password.out;

  const auto wrong = exportWith(*server, withPassword("typed-secret"), Realm::kdc->EnvWithoutTicket());
  EXPECT_EQ(wrong.status, 1);
  ASSERT_EQ(wrong.errLines().size(), 1u) << wrong.err;
  EXPECT_TRUE(wrong.errLines()[0].starts_with(failed + "cannot get a ticket for alice@QUARN.TEST with the password: "))
      << wrong.err;
  EXPECT_EQ(wrong.err.find("typed-secret"), std::string::npos) << "the password is never shown";
}

// Without a usable ticket (none in the cache, or one that has expired) the
// failure gives Kerberos's reason, then how to log in.
TEST_F(GssapiCli, WithoutAUsableTicketTheFailureSaysHowToLogIn) {
  auto server = standin();
  auto expired = Realm::kdc->EnvWithExpiredTicket();
  ASSERT_TRUE(expired.ok()) << expired.error().Message();
  const std::string advice = "; get a Kerberos ticket with kinit, or give the password with -p";
  struct Case {
    Environment env;
    std::string reason;
  } cases[] = {
      {Realm::kdc->EnvWithoutTicket(), "No Kerberos credentials available"},
      {*expired, "(Ticket expired)"},
  };
  for (const auto& c : cases) {
    const auto run = exportWith(*server, {"--host", "localhost", "-u", "alice@QUARN.TEST"}, c.env);
    EXPECT_EQ(run.status, 1);
    const auto lines = run.errLines();
    ASSERT_EQ(lines.size(), 1u) << run.err;
    const std::string& line = lines[0];
    EXPECT_TRUE(line.starts_with("Failed: can't create session: error connecting to db server: GSSAPI login: "))
        << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(advice)) << line;
  }
}

TEST_F(GssapiCli, TheLoginGoesToExternalUnlessAnotherDatabaseIsNamed) {
  // The user is in $external only; -d test does not change where it logs in.
  auto server = standin();
  const Lines alice = {"--host", "localhost", "-u", "alice@QUARN.TEST"};
  Lines external = alice, other = alice;
  external.insert(external.end(), {"--authenticationDatabase", "$external"});
  other.insert(other.end(), {"--authenticationDatabase", "test"});
  EXPECT_EQ(exportWith(*server, alice, Realm::kdc->Env()).status, 0);
  const auto named = exportWith(*server, external, Realm::kdc->Env());
  EXPECT_EQ(named.status, 0) << named.err;
  const auto refused = exportWith(*server, other, Realm::kdc->Env());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errLines(), Lines{"Failed: can't create session: error connecting to db server: login failed"});
}

TEST_F(GssapiCli, SslCarriesTheLoginOverTlsNeverInTheClear) {
  auto certs = MakeTestCertificates(dir_.Path());
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  const Lines tls = {"--host", "localhost", "--ssl", "--sslCAFile", certs->CAFile, "-u", "alice@QUARN.TEST"};

  auto tlsServer = standin({"--tls-pem", certs->ServerPEM});
  const auto overTls = exportWith(*tlsServer, tls, Realm::kdc->Env());
  EXPECT_EQ(overTls.status, 0) << overTls.err;
  EXPECT_NE(overTls.out.find("table: people"), std::string::npos) << overTls.out;

  // A server without TLS is not logged in to in the clear, and the TLS
  // checks apply: a certificate for another host is refused.
  auto plainServer = standin();
  const auto plain = exportWith(*plainServer, tls, Realm::kdc->Env());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  auto otherHost = standin({"--tls-pem", certs->OtherHostPEM});
  const auto refused = exportWith(*otherHost, tls, Realm::kdc->Env());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("openssl error: "), std::string::npos) << refused.err;
}

}  // namespace
