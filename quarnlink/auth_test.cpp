// Logging in against the stand-in server: each mechanism, the choice for an
// empty one, wrong passwords, a server that cannot prove itself, too few
// iterations, the X.509 login's command, and the mechanisms this driver
// does not run.
#include "quarnlink/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "quarnlink/test_server.h"

namespace quarnlink {
namespace {

using bson::D;
using bson::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testsupport;

constexpr const char* kData = R"(
users:
  - {user: ann, password: pencil}
  - {user: old, password: "s3cret-1", mechanisms: [SCRAM-SHA-1]}
  - {db: test, user: "b,o=b", password: "IX", mechanisms: [SCRAM-SHA-256]}
  - {db: $external, user: pat, password: "plain-pw", mechanisms: [PLAIN]}
databases:
  test:
    people: {documents: [{_id: 1}]}
)";

DialInfo loginTo(const quarnd::QuarndServer& server, std::string user, std::string password, std::string mechanism,
                 std::string source = "") {
  auto info = DialTo({server.Address()});
  info.Username = std::move(user);
  info.Password = std::move(password);
  info.Mechanism = std::move(mechanism);
  info.Source = std::move(source);
  return info;
}

// The mechanism of the first saslStart the server received.
std::string startedMechanism(const quarnd::QuarndServer& server) {
  for (const auto& c : server.ReceivedCommands()) {
    if (c.Command.front().Name == "saslStart") return bson::Lookup(c.Command, "mechanism")->as<std::string>();
  }
  return "";
}

TEST(DriverAuth, EachMechanismLogsIn) {
  struct Case {
    const char* user;
    const char* password;
    const char* mechanism;
    const char* source;
    const char* spoken;  // the mechanism that went over the wire
  } cases[] = {
      {"ann", "pencil", "SCRAM-SHA-1", "", "SCRAM-SHA-1"},
      {"ann", "pencil", "SCRAM-SHA-256", "admin", "SCRAM-SHA-256"},
      {"ann", "pencil", "", "", "SCRAM-SHA-256"},  // offered for ann, so chosen
      {"old", "s3cret-1", "", "", "SCRAM-SHA-1"},  // old has SHA-1 only
      // SASLprep drops the soft hyphen, so the password matches "IX"; "=" and "," in the name are escaped.
      {"b,o=b", "I\xC2\xADX", "SCRAM-SHA-256", "test", "SCRAM-SHA-256"},
      {"pat", "plain-pw", "PLAIN", "", "PLAIN"},  // source $external by default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.mechanism);
    auto server = StartServer(OptionsFrom(kData));
    auto s = DialWithInfo(loginTo(*server, c.user, c.password, c.mechanism, c.source));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(startedMechanism(*server), c.spoken);
    // Commands need a login on this server, so this proves the session is logged in.
    auto names = s->DB("test").CollectionNames();
    EXPECT_TRUE(names.ok()) << names.error().Message();
  }
}

TEST(DriverAuth, HandshakeAsksForTheMechanismsOnlyWhenNoneIsGiven) {
  auto server = StartServer(OptionsFrom(kData));
  ASSERT_TRUE(DialWithInfo(loginTo(*server, "ann", "pencil", "")).ok());
  ASSERT_TRUE(DialWithInfo(loginTo(*server, "ann", "pencil", "SCRAM-SHA-1")).ok());
  std::vector<std::optional<Value>> asked;
  for (const auto& c : server->ReceivedCommands()) {
    if (c.Command.front().Name != "isMaster") continue;
    const Value* mechs = bson::Lookup(c.Command, "saslSupportedMechs");
    asked.push_back(mechs ? std::optional<Value>(*mechs) : std::nullopt);
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], Value("admin.ann"));
  EXPECT_EQ(asked[1], std::nullopt);
}

TEST(DriverAuth, FailedLoginsGiveTheReasonAndNeverThePassword) {
  auto server = StartServer(OptionsFrom(kData));
  const std::string wrong = "wrong-horse-battery";
  for (const char* mechanism : {"SCRAM-SHA-1", "SCRAM-SHA-256", ""}) {
    auto s = DialWithInfo(loginTo(*server, "ann", wrong, mechanism));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "login failed");
  }
  auto plain = DialWithInfo(loginTo(*server, "pat", wrong, "PLAIN"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "login failed");
  EXPECT_THAT(plain.error().Message(), Not(HasSubstr(wrong)));

  auto options = OptionsFrom(kData);
  options.InitialFault.Kind = quarnd::FaultKind::ForgedSignature;
  auto forger = StartServer(std::move(options));
  auto forged = DialWithInfo(loginTo(*forger, "ann", "pencil", "SCRAM-SHA-256"));
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().Message(),
            "scram: server signature does not match: the server did not prove it knows the credentials");
  EXPECT_THAT(forged.error().Message(), Not(HasSubstr("pencil")));

  options = OptionsFrom(kData);
  options.ScramIterations = 4095;
  auto weak = StartServer(std::move(options));
  auto few = DialWithInfo(loginTo(*weak, "ann", "pencil", "SCRAM-SHA-1"));
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().Message(), "scram: server asks for 4095 iterations, fewer than the minimum of 4096");

  // Refused before any key is derived, which would take minutes.
  options = OptionsFrom(kData);
  options.AnnouncedScramIterations = 2147483647;
  auto hostile = StartServer(std::move(options));
  auto many = DialWithInfo(loginTo(*hostile, "ann", "pencil", "SCRAM-SHA-256"));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().Message(),
            "scram: server asks for 2147483647 iterations, more than the maximum of 10000000");
}

TEST(DriverAuth, UnsupportedMechanismsFailBeforeAnyServerContact) {
  auto server = StartServer(OptionsFrom(kData));
  for (const char* mechanism : {"gssapi", "CRAM-MD5"}) {
    auto s = DialWithInfo(loginTo(*server, "ann", "pencil", mechanism));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), std::string("unsupported authentication mechanism: ") + mechanism);
  }
  EXPECT_TRUE(server->ReceivedCommands().empty());
}

// The X.509 login is one authenticate command on $external, with the user
// only when one is given; over plain TCP the server has no certificate to
// take the user from and refuses.
TEST(DriverAuth, X509LoginSendsOneAuthenticate) {
  auto options = OptionsFrom(kData);
  options.Mechanisms.push_back("QUARNBASE-X509");
  auto server = StartServer(std::move(options));
  for (const std::string user : {"", "CN=reporter,O=Quarn Test"}) {
    auto s = DialWithInfo(loginTo(*server, user, "", "QUARNBASE-X509"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "login failed: the connection has no client certificate");
    D want{{"authenticate", Value(int32_t{1})}, {"mechanism", Value("QUARNBASE-X509")}};
    if (!user.empty()) want.push_back({"user", Value(user)});
    const auto received = server->ReceivedCommands();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().Database, "$external");
    D got = received.back().Command;
    std::erase_if(got, [](const bson::DocElem& e) { return e.Name == "$db"; });
    EXPECT_EQ(got, want) << user;
  }
  EXPECT_EQ(CountCommands(*server, "saslStart"), 0u);
}

TEST(DriverAuth, EveryNewConnectionLogsIn) {
  auto server = StartServer(OptionsFrom(kData));
  auto s = DialWithInfo(loginTo(*server, "ann", "pencil", ""));
  ASSERT_TRUE(s.ok());
  server->SetFault({quarnd::FaultKind::Close, "listCollections"});
  EXPECT_FALSE(s->DB("test").CollectionNames().ok());
  server->SetFault({});
  auto names = s->DB("test").CollectionNames();
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(CountCommands(*server, "saslStart"), 2u);
}

TEST(DriverAuth, CredentialSources) {
  struct Case {
    const char* mechanism;
    const char* source;
    const char* want;
  } cases[] = {{"", "", "admin"},           {"SCRAM-SHA-1", "", "admin"}, {"SCRAM-SHA-256", "", "admin"},
               {"PLAIN", "", "$external"}, {"PLAIN", "ldap", "ldap"},     {"", "test", "test"},
               {"QUARNBASE-X509", "", "$external"}, {"GSSAPI", "", "$external"}, {"GSSAPI", "test", "test"}};
  for (const auto& c : cases) {
    DialInfo info;
    info.Username = "u";
    info.Mechanism = c.mechanism;
    info.Source = c.source;
    auto cred = detail::CredentialOf(info);
    ASSERT_TRUE(cred.ok());
    ASSERT_TRUE(cred->has_value());
    EXPECT_EQ((*cred)->Source, c.want) << c.mechanism << " " << c.source;
  }
  DialInfo anonymous;
  EXPECT_FALSE(detail::CredentialOf(anonymous)->has_value());
  DialInfo byCertificate;  // the server takes the user from the certificate
  byCertificate.Mechanism = "QUARNBASE-X509";
  EXPECT_EQ((*detail::CredentialOf(byCertificate))->Source, "$external");
  // A ticket names its user: GSSAPI logs in without a user name.
  DialInfo ticket;
  ticket.Mechanism = "GSSAPI";
  ticket.Service = "svc";
  ticket.ServiceHost = "kdc-host";
  auto cred = detail::CredentialOf(ticket);
  ASSERT_TRUE(cred.ok() && cred->has_value());
  EXPECT_EQ((*cred)->Username, "");
  EXPECT_EQ((*cred)->Source, "$external");
  EXPECT_EQ((*cred)->Service, "svc");
  EXPECT_EQ((*cred)->ServiceHost, "kdc-host");
}

}  // namespace
}  // namespace quarnlink
