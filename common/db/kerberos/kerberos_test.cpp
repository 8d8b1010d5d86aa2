// The Kerberos connector: when the start-up's factories choose it, the dial
// description it fills, and its dial over TLS with --ssl. Its logins against
// a real KDC are tested with the driver and with quarnvorsk.
#include "common/db/kerberos/kerberos.h"

#include <gtest/gtest.h>

namespace qtools::db::kerberos {
namespace {

std::unique_ptr<options::ToolOptions> toolOptions(std::vector<std::string> args) {
  auto opts = options::New("kerberostest", "", {.Auth = true, .Connection = true, .Namespace = true});
  auto rest = opts->Parse(std::move(args));
  EXPECT_TRUE(rest.ok()) << rest.error().Message();
  return opts;
}

class KerberosConnector : public ::testing::Test {
 protected:
  void SetUp() override { db::Init(); }
};

TEST_F(KerberosConnector, IsChosenForTheGssapiMechanismOnly) {
  struct Case {
    std::vector<std::string> args;
    bool kerberos;
  } cases[] = {
      {{"--authenticationMechanism", "GSSAPI"}, true},
      {{"--authenticationMechanism", "GSSAPI", "--ssl"}, true},
      {{"--authenticationMechanism", "gssapi"}, false},  // compared exactly
      {{"--authenticationMechanism", "PLAIN"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto connector = db::getConnector(*toolOptions(c.args));
    EXPECT_EQ(dynamic_cast<KerberosDBConnector*>(connector.get()) != nullptr, c.kerberos)
        << ::testing::PrintToString(c.args);
  }
}

TEST_F(KerberosConnector, FillsTheDialWithTheKerberosFields) {
  struct Case {
    std::vector<std::string> args;
    std::string source, service, serviceHost;
  } cases[] = {
      // No fallback to --db: the driver logs in to "$external".
      {{"-d", "shop"}, "", "", ""},
      {{"-d", "shop", "--authenticationDatabase", "kerb"}, "kerb", "", ""},
      {{"--gssapiServiceName", "svc", "--gssapiHostName", "db.example.net"}, "", "svc", "db.example.net"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--authenticationMechanism", "GSSAPI", "--host", "rs0/a:1,b", "-u",
                                     "alice@EXAMPLE.NET"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto opts = toolOptions(args);
    opts->ReplicaSetName = "rs0";
    KerberosDBConnector connector;
    ASSERT_TRUE(connector.Configure(*opts, "given").ok());
    const quarnlink::DialInfo& info = *connector.dialInfo();
    EXPECT_EQ(info.Source, c.source) << ::testing::PrintToString(c.args);
    EXPECT_EQ(info.Service, c.service);
    EXPECT_EQ(info.ServiceHost, c.serviceHost);
    EXPECT_EQ(info.Addrs, (std::vector<std::string>{"a:1", "b"}));
    EXPECT_EQ(info.Timeout, std::chrono::seconds(3));
    EXPECT_FALSE(info.Direct);
    EXPECT_EQ(info.ReplicaSetName, "rs0");
    EXPECT_EQ(info.Username, "alice@EXAMPLE.NET");
    EXPECT_EQ(info.Password, "given");
    EXPECT_EQ(info.Mechanism, "GSSAPI");
    EXPECT_FALSE(info.DialServer);
  }
}

TEST_F(KerberosConnector, WithSslDialsThroughTheTlsConnector) {
  KerberosDBConnector connector;
  ASSERT_TRUE(connector.Configure(*toolOptions({"--authenticationMechanism", "GSSAPI", "--ssl"}), "").ok());
  EXPECT_TRUE(connector.dialInfo()->DialServer) << "the TLS connector's dial function";
  EXPECT_EQ(connector.dialInfo()->Mechanism, "GSSAPI");

  // The TLS set-up's errors are the TLS connector's.
  const std::string missingKey = ::testing::TempDir() + "kerberos_test-missing-key.pem";
  auto provider = db::NewSessionProvider(
      *toolOptions({"--authenticationMechanism", "GSSAPI", "--ssl", "--sslPEMKeyFile", missingKey}));
  ASSERT_FALSE(provider.ok());
  EXPECT_TRUE(provider.error().Message().starts_with(
      "error configuring the connector: openssl configuration: UseCertificateChainFile: "))
      << provider.error().Message();
}

}  // namespace
}  // namespace qtools::db::kerberos
