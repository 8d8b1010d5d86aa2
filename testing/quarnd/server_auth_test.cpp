// Logging in to the stand-in server: SCRAM-SHA-1, SCRAM-SHA-256 and PLAIN,
// failed logins, the mechanisms the handshake lists, server settings a
// client must refuse, and TLS settings that cannot work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarnlink/scram.h"
#include "testing/quarnd/server_test_support.h"

namespace qtools::testing {
namespace {

using namespace servertest;
namespace scram = quarnlink::scram;

//! Runs a whole SCRAM login; returns the error reply, or the empty document on success.
struct ScramOutcome {
  bson::D failure;           // empty on success
  qtools::Status signature;  // the client's check of the server signature
};

// The login runs in three OP_MSG steps: saslStart with the client-first message, a saslContinue
// carrying the proof, then an empty saslContinue that must report done. A server refusal at either
// of the first two steps is returned as it stands, with a default Status for the signature. The
// server signature's check is only recorded, not acted on, so a forged signature still lets the
// conversation finish and the caller sees it in `signature`.
ScramOutcome scramLogin(RawClient& client, const std::string& db, const std::string& mechanism, const std::string& user,
                        const std::string& password) {
  // SCRAM-SHA-1 hashes the password digest of user and password, while SCRAM-SHA-256 hashes the
  // SASLprep'd password itself.
  const bool sha1 = mechanism == "SCRAM-SHA-1";
  const std::string hiPassword = sha1 ? scram::PasswordDigest(user, password) : *scram::SaslPrep(password);
  scram::ScramClient sc(sha1 ? scram::Hash::Sha1 : scram::Hash::Sha256, user, hiPassword, scram::NewNonce());
  bson::D start = client.msg(db, {{"saslStart", int32_t{1}},
                                  {"mechanism", mechanism},
                                  {"payload", bson::Binary{0, sc.ClientFirst()}},
                                  {"autoAuthorize", int32_t{1}}});
  if (!isOk(start)) return {start, {}};
  EXPECT_EQ(field(start, "done"), bson::Value(false));
  auto final = sc.ClientFinal(field(start, "payload").as<bson::Binary>().Data);
  // A failure in the client's own computation, such as an iteration count it refuses, has no
  // server reply. It is wrapped as {client: message} so callers can inspect it like a reply.
  if (!final.ok()) return {{{"client", final.error().Message()}}, {}};
  // Both saslContinue steps must echo the id that saslStart handed out.
  const bson::Value conversation = field(start, "conversationId");
  bson::D step = client.msg(
      db, {{"saslContinue", int32_t{1}}, {"conversationId", conversation}, {"payload", bson::Binary{0, *final}}});
  if (!isOk(step)) return {step, {}};
  // The server-final payload is checked here, but the third step is sent regardless of the
  // outcome.
  qtools::Status signature = sc.VerifyServerFinal(field(step, "payload").as<bson::Binary>().Data);
  bson::D done = client.msg(
      db, {{"saslContinue", int32_t{1}}, {"conversationId", conversation}, {"payload", bson::Binary{0, ""}}});
  EXPECT_EQ(field(done, "done"), bson::Value(true));
  return {{}, signature};
}

// GSSAPI is left out of the offered mechanisms, so a GSSAPI saslStart is refused with code 334.
class AuthTest : public ServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.Data = testData();
    o.Users = testUsers();
    o.Mechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"};
    start(std::move(o));
  }
  // Serves as a probe for the login state: before a login it fails with code 13, and after one it
  // succeeds.
  bson::D listCollections(RawClient& client) {
    return client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
  }
};

// Each case uses a fresh connection, which starts without a login. The third case has a name with
// ',' and '=' that SCRAM must escape, and a password that matches only once SASLprep removes the
// soft hyphen.
TEST_F(AuthTest, ScramLoginsOpenTheConnection) {
  struct Case {
    std::string db, mechanism, user, password;
  };
  const Case cases[] = {
      {"admin", "SCRAM-SHA-1", "ann", "pencil"},
      {"admin", "SCRAM-SHA-256", "ann", "pencil"},
      {"test", "SCRAM-SHA-256", "b,o=b", "I\u00ADX"},  // SASLprep drops the soft hyphen
  };
  for (const auto& c : cases) {
    RawClient client(server_->Port());
    bson::D before = listCollections(client);
    EXPECT_EQ(code(before), 13);
    EXPECT_EQ(errmsg(before), "command listCollections needs a login first");
    ScramOutcome out = scramLogin(client, c.db, c.mechanism, c.user, c.password);
    EXPECT_TRUE(out.failure.empty()) << c.mechanism << " " << bson::FormatValue(out.failure);
    EXPECT_TRUE(out.signature.ok()) << c.mechanism;
    EXPECT_TRUE(isOk(listCollections(client))) << c.mechanism;
  }
  // No password or proof is kept in the record of requests.
  for (const auto& r : server_->ReceivedCommands()) {
    if (const bson::Value* p = bson::Lookup(r.Command, "payload")) {
      EXPECT_EQ(*p, bson::Value("<redacted>"));
    }
  }
}

// The cases are a wrong password, an unknown user, the right user in the wrong database, a
// mechanism the user has no credentials for, and one the server does not offer. After each, the
// connection must still lack a login.
TEST_F(AuthTest, FailedLogins) {
  struct Case {
    std::string db, mechanism, user, password;
    int32_t code;
    std::string errmsg;
  };
  const Case cases[] = {
      {"admin", "SCRAM-SHA-256", "ann", "wrong", 18, "login failed"},
      {"admin", "SCRAM-SHA-1", "nobody", "pencil", 18, "login failed"},
      {"admin", "SCRAM-SHA-1", "b,o=b", "IX", 18, "login failed"},  // defined in test
      {"test", "SCRAM-SHA-1", "b,o=b", "IX", 18, "login failed"},   // no SHA-1 credentials
      {"admin", "GSSAPI", "ann", "pencil", 334,
       "mechanism GSSAPI is not offered by this server"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->Port());
    ScramOutcome out = scramLogin(client, c.db, c.mechanism, c.user, c.password);
    EXPECT_EQ(code(out.failure), c.code) << c.user << " " << c.mechanism;
    EXPECT_EQ(errmsg(out.failure), c.errmsg);
    EXPECT_EQ(code(listCollections(client)), 13);
  }
  RawClient client(server_->Port());
  // Id 9 was never handed out by a saslStart on this connection.
  bson::D stray = client.msg(
      "admin", {{"saslContinue", int32_t{1}}, {"conversationId", int32_t{9}}, {"payload", bson::Binary{0, ""}}});
  EXPECT_EQ(errmsg(stray), "no login conversation with this id");
  // The authenticate command is refused with the same code and wording as an unoffered SASL
  // mechanism.
  bson::D x509 = client.msg("$external", {{"authenticate", int32_t{1}}, {"mechanism", "QUARNBASE-X509"}});
  EXPECT_EQ(code(x509), 334);
  EXPECT_EQ(errmsg(x509), "mechanism QUARNBASE-X509 is not offered by this server");
}

TEST_F(AuthTest, PlainLogin) {
  auto plain = [&](RawClient& client, const std::string& user, const std::string& password) {
    // The PLAIN payload is an empty authzid, NUL, user, NUL, password. std::string("\0", 1) is
    // needed because a bare "\0" literal would make an empty string. The exchange finishes in one
    // step, with done already true.
    return client.msg("$external", {{"saslStart", int32_t{1}},
                                    {"mechanism", "PLAIN"},
                                    {"payload", bson::Binary{0, std::string("\0", 1) + user + '\0' + password}},
                                    {"autoAuthorize", int32_t{1}}});
  };
  // The failed and the successful login run on separate connections, so the failure cannot affect
  // the login that follows.
  RawClient wrong(server_->Port());
  EXPECT_EQ(errmsg(plain(wrong, "pat", "nope")), "login failed");
  EXPECT_EQ(code(listCollections(wrong)), 13);
  RawClient right(server_->Port());
  bson::D ok = plain(right, "pat", "plainpw");
  EXPECT_TRUE(isOk(ok));
  EXPECT_EQ(field(ok, "done"), bson::Value(true));
  EXPECT_TRUE(isOk(listCollections(right)));
}

TEST_F(AuthTest, HandshakeListsTheUsersMechanisms) {
  RawClient client(server_->Port());
  // The "db.user" form asks for the mechanisms that user has credentials for, narrower than the
  // server's offer.
  auto mechs = [&](const char* who) {
    return field(client.query("admin", {{"isMaster", int32_t{1}}, {"saslSupportedMechs", who}}), "saslSupportedMechs");
  };
  EXPECT_EQ(mechs("admin.ann"), bson::Value(bson::Array{"SCRAM-SHA-1", "SCRAM-SHA-256"}));
  EXPECT_EQ(mechs("test.b,o=b"), bson::Value(bson::Array{"SCRAM-SHA-256"}));
  // For an unknown user the answer is expected as Undefined.
  EXPECT_EQ(mechs("admin.nobody"), bson::Value(bson::Undefined{}));
}

// One server is started per setting. A forged signature passes on the server side but fails the
// client's check. An iteration count of 1000 is refused by the client, which names the count in
// its message.
TEST(Auth, ServerSettingsTheClientMustRefuse) {
  // A forged server signature, and an iteration count below what a client accepts.
  for (bool forged : {true, false}) {
    Options o;
    o.Users = {User{"admin", "ann", "pencil", {"SCRAM-SHA-256"}}};
    if (forged)
      o.InitialFault.Kind = FaultKind::ForgedSignature;
    else
      o.ScramIterations = 1000;
    QuarndServer server(std::move(o));
    ASSERT_TRUE(server.Start().ok());
    RawClient client(server.Port());
    ScramOutcome out = scramLogin(client, "admin", "SCRAM-SHA-256", "ann", "pencil");
    if (forged) {
      EXPECT_TRUE(out.failure.empty());
      EXPECT_FALSE(out.signature.ok());
    } else {
      EXPECT_THAT(field(out.failure, "client").as<std::string>(), ::testing::HasSubstr("1000"));
    }
  }
}

TEST(Auth, BadUserSettingsFailTheStart) {
  Options unknown;
  unknown.Users = {User{"admin", "ann", "pw", {"SCRAM-SHA-512"}}};
  auto st = QuarndServer(std::move(unknown)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "user admin.ann: unknown mechanism \"SCRAM-SHA-512\"");
  Options offer;
  offer.Mechanisms = {"CRAM-MD5"};
  st = QuarndServer(std::move(offer)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "the stand-in cannot offer the mechanism \"CRAM-MD5\"");
}

// A CA file without a certificate is refused before any file is read. For a PEM file that is
// absent, only the message's prefix is checked.
TEST(Tls, UnusableSettingsFailTheStart) {
  Options caOnly;
  caOnly.TLSCAFile = "ca.pem";
  auto st = QuarndServer(std::move(caOnly)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "a TLS CA file needs a TLS certificate");
  const std::string absent = ::testing::TempDir() + "quarnd_server_test-missing.pem";
  Options missing;
  missing.TLSPEMFile = absent;
  st = QuarndServer(std::move(missing)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("tls certificate " + absent + ": SSL errors: "))
      << st.error().Message();
}

}  // namespace
}  // namespace qtools::testing
