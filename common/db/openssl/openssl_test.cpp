// TLS connector tests against the in-process stand-in speaking TLS with
// certificates made at test time: the host-check flags, a chain and host
// checked, the deadlines of TLS reads and of the handshake, and
// the X.509 login. The command-line tests cover the option errors.
#include "common/db/openssl/openssl.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quarnlink/test_server.h"
#include "testing/quarnd/server.h"
#include "testing/tls/certs.h"
#include "testing/tmpdir/tmpdir.h"

namespace qtools::db::openssl {
namespace {

class TLSConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = qtools::testing::MakeTestCertificates(dir_.Path());
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
    db::Init();
  }

  std::unique_ptr<options::ToolOptions> toolOptions(std::vector<std::string> args) {
    auto opts = options::New("tlstest", "", {.Auth = true, .Connection = true, .Namespace = true});
    auto rest = opts->Parse(std::move(args));
    EXPECT_TRUE(rest.ok());
    opts->Direct = true;
    return opts;
  }

  // A TLS stand-in with `pem` as its certificate and key.
  std::unique_ptr<qtools::testing::QuarndServer> tlsServer(const std::string& pem,
                                                           qtools::testing::Options o = {}) {
    o.TLSPEMFile = pem;
    auto server = std::make_unique<qtools::testing::QuarndServer>(std::move(o));
    EXPECT_TRUE(server->Start().ok());
    return server;
  }

  // A session from a provider made with `args`, reaching `port` on `host`.
  Result<quarnlink::Session> sessionTo(const std::string& host, uint16_t port, std::vector<std::string> args) {
    args.insert(args.end(), {"--ssl", "--host", host, "--port", std::to_string(port)});
    auto provider = NewSessionProvider(*toolOptions(args));
    if (!provider.ok()) return provider.error();
    return (*provider)->GetSession();
  }

  qtools::testing::TempDir dir_{"tls-connector"};
  qtools::testing::TestCertificates certs_;
};

// The dial description is tested with the other connectors' in db_test.cpp.
TEST_F(TLSConnectorTest, AllowOptionsDropTheHostCheck) {
  struct Case {
    std::vector<std::string> args;
    int flags;
  } cases[] = {
      {{}, 0},  // the host is checked even without a CA file
      {{"--sslCAFile", certs_.CAFile}, 0},
      {{"--sslCAFile", certs_.CAFile, "--sslAllowInvalidHostnames"}, SkipHostCheck},
      {{"--sslAllowInvalidCertificates"}, SkipHostCheck},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"--ssl", "-u", "ann", "--host", "db1", "--port", "7"});
    SSLDBConnector connector;
    ASSERT_TRUE(connector.Configure(*toolOptions(c.args), "pw").ok());
    EXPECT_EQ(connector.dialFlags(), c.flags) << ::testing::PrintToString(c.args);
  }
}

// With a CA file the chain is verified and the host matched: by name for a
// name, by IP address for an IP literal, never an IP literal by a name.
TEST_F(TLSConnectorTest, ChainAndHostAreChecked) {
  struct Case {
    const std::string* pem;
    std::string host;
    bool connects;
  } cases[] = {
      {&certs_.ServerPEM, "localhost", true},
      {&certs_.ServerPEM, "127.0.0.1", true},
      {&certs_.NamedIPPEM, "127.0.0.1", false},
      {&certs_.OtherHostPEM, "localhost", false},
  };
  for (const auto& c : cases) {
    auto server = tlsServer(*c.pem);
    auto session = sessionTo(c.host, server->Port(), {"--sslCAFile", certs_.CAFile});
    ASSERT_EQ(session.ok(), c.connects) << *c.pem << " " << c.host;
    if (c.connects) {
      EXPECT_TRUE(session->DB("test").CollectionNames().ok());
    } else {
      EXPECT_EQ(session.error().Message(),
                "error connecting to db server: no reachable servers, openssl error: Host validation error: the "
                "server's certificate does not name " + c.host + " (--sslAllowInvalidHostnames accepts it)");
    }
  }
}

// An encrypted key opens with its pass phrase alone; without one the
// message says so, and with a wrong one it names the file. No callback of
// OpenSSL's own is left to ask on the terminal.
TEST_F(TLSConnectorTest, AnEncryptedKeyNeedsItsPassPhrase) {
  const std::string& key = certs_.EncryptedClientPEM;
  struct Case {
    std::vector<std::string> phrase;
    std::string error;  // empty: the set-up succeeds
  } cases[] = {
      {{"--sslPEMKeyPassword", certs_.KeyPassPhrase}, ""},
      {{}, "the key in \"" + key + "\" is encrypted: give its pass phrase with --sslPEMKeyPassword"},
      {{"--sslPEMKeyPassword", "wrong"}, "(--sslPEMKeyFile \"" + key + "\")"},
  };
  for (auto& c : cases) {
    c.phrase.insert(c.phrase.end(), {"--ssl", "--sslPEMKeyFile", key});
    auto ctx = setupCtx(*toolOptions(c.phrase));
    ASSERT_EQ(ctx.ok(), c.error.empty()) << ::testing::PrintToString(c.phrase);
    if (!ctx.ok()) {
      EXPECT_TRUE(ctx.error().Message().starts_with("UsePrivateKeyFile: SSL errors: ")) << ctx.error().Message();
      EXPECT_TRUE(ctx.error().Message().ends_with(c.error)) << ctx.error().Message();
    }
  }
}

// A certificate that does not verify is refused with the verification's
// reason; one whose CA is unknown names the CA file before the option that
// drops every check.
TEST_F(TLSConnectorTest, ARefusedCertificateNamesTheOptionsThatAcceptIt) {
  const std::string refused =
      "error connecting to db server: no reachable servers, openssl error: SSL errors: error:0A000086:SSL "
      "routines::certificate verify failed; the server's certificate was refused: ";
  struct Case {
    const std::string* pem;
    std::string refusal;
  } cases[] = {
      {&certs_.SelfSignedPEM,
       "self-signed certificate (--sslCAFile with the certificate of its CA trusts it; "
       "--sslAllowInvalidCertificates accepts it)"},
      {&certs_.ExpiredPEM, "certificate has expired (--sslAllowInvalidCertificates accepts it)"},
  };
  for (const auto& c : cases) {
    auto server = tlsServer(*c.pem);
    auto session = sessionTo("localhost", server->Port(), {"--sslCAFile", certs_.CAFile});
    ASSERT_FALSE(session.ok()) << *c.pem;
    EXPECT_EQ(session.error().Message(), refused + c.refusal);
  }
}

// The TLS connection runs over a driver TCP connection, which keeps its
// server alive with the driver's keepalive.
TEST_F(TLSConnectorTest, ConnectionsKeepTheirPeerAlive) {
  auto server = tlsServer(certs_.ServerPEM);
  auto session = sessionTo("localhost", server->Port(), {"--sslCAFile", certs_.CAFile});
  ASSERT_TRUE(session.ok()) << session.error().Message();
  ASSERT_TRUE(session->DB("test").CollectionNames().ok());
  const auto connections = quarnlink::testsupport::KeepAliveOfConnectionsTo(server->Port());
  ASSERT_FALSE(connections.empty());
  for (const auto& k : connections) EXPECT_EQ(k, quarnlink::testsupport::DriverKeepAlive());
}

// TLS reads keep the session's socket time-out: a server that stops
// answering fails the read instead of holding it.
TEST_F(TLSConnectorTest, ReadsKeepTheirDeadline) {
  auto server = tlsServer(certs_.ServerPEM);
  auto session = sessionTo("localhost", server->Port(), {"--sslCAFile", certs_.CAFile});
  ASSERT_TRUE(session.ok()) << session.error().Message();
  session->SetSocketTimeout(std::chrono::milliseconds(500));
  qtools::testing::Fault stall;
  stall.Kind = qtools::testing::FaultKind::Stall;
  stall.Command = "listCollections";
  server->SetFault(stall);
  auto names = session->DB("test").CollectionNames();
  ASSERT_FALSE(names.ok());
  EXPECT_NE(names.error().Message().find("i/o timeout"), std::string::npos) << names.error().Message();
}

// A server that takes the connection but never answers the handshake holds
// a dial no longer than the dial time-out, and the dial keeps its error.
TEST_F(TLSConnectorTest, SilentServerFailsTheHandshakeAtTheDialTimeOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes connections that nobody accepts
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto ctx = setupCtx(*toolOptions({"--ssl", "--sslCAFile", certs_.CAFile}));
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  auto dialError = std::make_shared<DialErrorSlot>();
  auto conn = dialTLS(ctx->get(), 0, dialError, quarnlink::ServerAddr(address));
  ::close(fd);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "read tcp " + address + ": i/o timeout");
  ASSERT_TRUE(dialError->Get().has_value());
  EXPECT_EQ(*dialError->Get(), conn.error());
}

// A server that requires a client certificate refuses a missing or
// untrusted one with an alert that, under TLS 1.3, arrives only after the
// client's handshake, with the answer to the first request; the dial's
// error names it all the same.
TEST_F(TLSConnectorTest, AClientCertificateRefusedAfterTheHandshakeIsTheDialError) {
  qtools::testing::Options o;
  o.TLSCAFile = certs_.CAFile;
  auto server = tlsServer(certs_.ServerPEM, std::move(o));
  const std::string noReachable = "error connecting to db server: no reachable servers, openssl error: SSL errors: ";
  struct Case {
    std::vector<std::string> args;
    std::string alert;
  } cases[] = {
      {{}, "error:0A00045C:SSL routines::tlsv13 alert certificate required"},
      {{"--sslPEMKeyFile", certs_.SelfSignedPEM}, "error:0A000418:SSL routines::tlsv1 alert unknown ca"},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"--sslCAFile", certs_.CAFile});
    auto session = sessionTo("localhost", server->Port(), c.args);
    ASSERT_FALSE(session.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(session.error().Message(), noReachable + c.alert);
  }
}

TEST_F(TLSConnectorTest, X509LoginTakesTheUserFromTheCertificate) {
  qtools::testing::Options o;
  o.TLSCAFile = certs_.CAFile;
  o.Mechanisms = {"QUARNBASE-X509"};
  o.Users = {qtools::testing::User{
      .Database = "$external", .Name = certs_.ClientSubject, .Password = "", .Mechanisms = {"QUARNBASE-X509"}}};
  auto server = tlsServer(certs_.ServerPEM, std::move(o));
  const std::vector<std::string> login = {"--sslCAFile", certs_.CAFile, "--sslPEMKeyFile", certs_.ClientPEM,
                                          "--authenticationMechanism", "QUARNBASE-X509"};
  for (const std::string& user : {std::string(), certs_.ClientSubject}) {
    auto args = login;
    if (!user.empty()) args.insert(args.end(), {"-u", user});
    auto session = sessionTo("localhost", server->Port(), args);
    ASSERT_TRUE(session.ok()) << session.error().Message();
    EXPECT_TRUE(session->DB("test").CollectionNames().ok());
  }
  auto args = login;
  args.insert(args.end(), {"-u", "CN=somebody else"});
  auto refused = sessionTo("localhost", server->Port(), args);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "error connecting to db server: login failed: the user is not the client certificate's subject");
}

}  // namespace
}  // namespace qtools::db::openssl
