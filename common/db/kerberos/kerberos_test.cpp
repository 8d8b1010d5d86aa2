// The Kerberos connector: when the start-up's factories choose it, and the
// errors of its TLS set-up with --ssl. The dial description it fills is
// tested with the other connectors' in db_test.cpp, its logins against a
// real KDC with the driver and with quarnvorsk.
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

// With --ssl the TLS connector is set up first, and its errors are its own.
TEST_F(KerberosConnector, WithSslTheTlsSetUpErrorsAreTheTlsConnectors) {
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
