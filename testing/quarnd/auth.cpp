// Server-side SCRAM, PLAIN and GSSAPI for the stand-in (see auth.h). Only
// salted keys are kept: a PLAIN login is checked by deriving the same keys
// from the offered password. A certificate user has no password and no
// keys, and neither has a GSSAPI user: the KDC vouches for them.
#include "testing/quarnd/auth.h"

#include <openssl/rand.h>

#include <algorithm>

#include "common/base64/base64.h"

namespace qtools::testing {

namespace scram = quarnlink::scram;

namespace {

// Salt length in bytes; the salt is stored raw and sent Base64-encoded in server-first.
constexpr size_t kSaltSize = 16;

// A fresh random salt per call, so each of a user's mechanisms gets its own salt.
std::string newSalt() {
  std::string salt(kSaltSize, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()));
  return salt;
}

// Any name other than SCRAM-SHA-1 selects SHA-256, PLAIN included, which is why plain() derives
// its keys with SHA-256 as well.
scram::Hash hashOf(const std::string& mechanism) {
  return mechanism == "SCRAM-SHA-1" ? scram::Hash::Sha1 : scram::Hash::Sha256;
}

// What Hi receives for a mechanism: the SHA-1 digest form or the SASLprep form.
Result<std::string> hiPassword(const std::string& mechanism, const std::string& user, const std::string& password) {
  // SCRAM-SHA-1 salts a digest of user and password; every other mechanism uses the SASLprep'd
  // password. For PLAIN that is the same input plain() makes from an offered password.
  if (mechanism == "SCRAM-SHA-1") return scram::PasswordDigest(user, password);
  return scram::SaslPrep(password);
}

}  // namespace

Result<Authenticator> Authenticator::Create(const std::vector<User>& users, int iterations, GssapiService gssapi,
                                            std::optional<int> announced) {
  Authenticator auth;
  auth.gssapi_ = std::move(gssapi);
  auth.announced_ = announced;
  // A later user with the same database and name replaces an earlier one in users_. A single
  // unknown mechanism or refused password fails the whole creation.
  for (const auto& u : users) {
    Account account;
    for (const auto& mech : u.Mechanisms) {
      if (std::find(kSupportedMechanisms.begin(), kSupportedMechanisms.end(), mech) == kSupportedMechanisms.end()) {
        return Errorf("user %s.%s: unknown mechanism %q", u.Database, u.Name, mech);
      }
      // The name is kept even for mechanisms without keys, so MechanismsOf also lists certificate
      // and GSSAPI logins.
      account.Mechanisms.push_back(mech);
      // Certificate and Kerberos users have no password to derive keys from.
      if (mech == "QUARNBASE-X509" || mech == "GSSAPI") continue;
      auto password = hiPassword(mech, u.Name, u.Password);
      if (!password.ok()) return Errorf("user %s.%s: password: %v", u.Database, u.Name, password.error());
      Credential c;
      // The count stored here is the one Hi uses, both now and in plain(), whatever announced_
      // states later.
      c.Salt = newSalt();
      c.Iterations = iterations;
      const scram::Hash hash = hashOf(mech);
      const std::string salted = scram::Hi(hash, *password, c.Salt, c.Iterations);
      // Only StoredKey and ServerKey are kept, and the salted password is dropped. A proof can be
      // checked and a server signature made, but the password cannot be read back.
      c.StoredKey = scram::StoredKey(hash, scram::ClientKey(hash, salted));
      c.ServerKey = scram::ServerKey(hash, salted);
      account.Credentials[mech] = std::move(c);
    }
    auth.users_[{u.Database, u.Name}] = std::move(account);
  }
  return auth;
}

// Splits at the first dot, so "db.a.b" names user "a.b" of database "db". A string without a dot,
// or an unknown user, gives no mechanisms.
std::vector<std::string> Authenticator::MechanismsOf(std::string_view dbDotUser) const {
  size_t dot = dbDotUser.find('.');
  if (dot == std::string_view::npos) return {};
  auto it = users_.find({std::string(dbDotUser.substr(0, dot)), std::string(dbDotUser.substr(dot + 1))});
  return it == users_.end() ? std::vector<std::string>{} : it->second.Mechanisms;
}

bool Authenticator::HasCertificateUser(const std::string& db, const std::string& subject) const {
  return hasMechanism(db, subject, "QUARNBASE-X509");
}

// Null when the user is unknown or has no keys for the mechanism. QUARNBASE-X509 and GSSAPI never
// have keys, so their users cannot log in through PLAIN or SCRAM.
const Authenticator::Credential* Authenticator::find(const std::string& db, const std::string& user,
                                                     const std::string& mechanism) const {
  auto it = users_.find({db, user});
  if (it == users_.end()) return nullptr;
  auto c = it->second.Credentials.find(mechanism);
  return c == it->second.Credentials.end() ? nullptr : &c->second;
}

bool Authenticator::hasMechanism(const std::string& db, const std::string& user, const std::string& mechanism) const {
  auto it = users_.find({db, user});
  if (it == users_.end()) return false;
  const auto& mechs = it->second.Mechanisms;
  return std::find(mechs.begin(), mechs.end(), mechanism) != mechs.end();
}

Result<SaslReply> Authenticator::Start(SaslConversation& conv, const std::string& db, const std::string& mechanism,
                                       std::string_view payload) const {
  // PLAIN completes in this one call. Every other name apart from GSSAPI, QUARNBASE-X509 included,
  // is taken as SCRAM and then fails in scramFirst for want of keys under that name.
  if (mechanism == "PLAIN") return plain(conv, db, payload);
  if (mechanism == "GSSAPI") {
    // The acceptor is made per conversation and moved into it, so later Continue calls step the
    // same GSSAPI context.
    auto acceptor = GssapiAcceptor::New(gssapi_.Service, gssapi_.Host);
    if (!acceptor.ok()) return acceptor.error();
    conv.Gssapi = std::move(*acceptor);
    conv.Database = db;
    conv.Mechanism = mechanism;
    // Set before the first token, so that if the exchange needs more rounds, Continue routes them
    // back to gssapiStep.
    conv.Step = SaslConversation::Stage::AwaitGssapiToken;
    return gssapiStep(conv, payload);
  }
  return scramFirst(conv, db, mechanism, payload);
}

// One GSSAPI token; once the exchange is complete, the principal must be a
// GSSAPI user of the conversation's database.
Result<SaslReply> Authenticator::gssapiStep(SaslConversation& conv, std::string_view payload) const {
  auto token = conv.Gssapi->Step(payload);
  if (!token.ok()) return token.error();
  // While the exchange is incomplete, the acceptor's token goes back with Done false and Step
  // unchanged.
  if (!conv.Gssapi->Complete()) return SaslReply{std::move(*token), false};
  const std::string& principal = conv.Gssapi->Principal();
  // The principal is used as the user name exactly, with nothing stripped.
  if (!hasMechanism(conv.Database, principal, "GSSAPI")) {
    return Errorf("no GSSAPI user %s.%s", conv.Database, principal);
  }
  conv.User = principal;
  conv.Step = SaslConversation::Stage::Finished;
  return SaslReply{std::move(*token), true};
}

// PLAIN: "[authzid]\0user\0password", checked against the stored keys.
Result<SaslReply> Authenticator::plain(SaslConversation& conv, const std::string& db, std::string_view payload) const {
  // For "a\0u\0p", first is 1 and second is 3, so the user is "u" and the password "p". The
  // authorisation identity before the first NUL is ignored, and any further NUL stays in the
  // password.
  size_t first = payload.find('\0');
  size_t second = first == std::string_view::npos ? first : payload.find('\0', first + 1);
  if (second == std::string_view::npos) return Errorf("PLAIN payload is not authzid NUL user NUL password");
  const std::string user(payload.substr(first + 1, second - first - 1));
  const std::string password(payload.substr(second + 1));
  // Only a PLAIN credential counts; a user with SCRAM keys alone cannot log in this way.
  const Credential* c = find(db, user, "PLAIN");
  if (c == nullptr) return Errorf("no PLAIN credentials for %s.%s", db, user);
  auto prepped = scram::SaslPrep(password);
  if (!prepped.ok()) return prepped.error();
  // Repeats Create's derivation with the stored salt and count, so the offered password passes
  // only when it yields the same StoredKey.
  const std::string salted = scram::Hi(scram::Hash::Sha256, *prepped, c->Salt, c->Iterations);
  const std::string stored = scram::StoredKey(scram::Hash::Sha256, scram::ClientKey(scram::Hash::Sha256, salted));
  if (!scram::SecretsEqual(stored, c->StoredKey)) return Errorf("wrong password for %s.%s", db, user);
  conv.Database = db;
  conv.User = user;
  conv.Mechanism = "PLAIN";
  conv.Step = SaslConversation::Stage::Finished;
  // No state outlives this call: Done is true and the reply payload is empty.
  return SaslReply{"", true};
}

// SCRAM client-first "n,,n=<user>,r=<nonce>" gets "r=<nonce+ours>,s=<salt>,i=<count>".
Result<SaslReply> Authenticator::scramFirst(SaslConversation& conv, const std::string& db, const std::string& mechanism,
                                            std::string_view payload) const {
  // Both "n,," and "y,," are accepted, and neither may carry an authorisation identity. The header
  // is kept as its three bytes because client-final must echo it, Base64-encoded, in c=.
  if (!payload.starts_with("n,,") && !payload.starts_with("y,,")) {
    return Errorf("SCRAM client-first needs the header \"n,,\"");
  }
  conv.Gs2Header = std::string(payload.substr(0, 3));
  conv.ClientFirstBare = std::string(payload.substr(3));
  auto attrs = scram::ParseAttributes(conv.ClientFirstBare);
  if (!attrs.ok()) return attrs.error();
  if (!attrs->count('n') || !attrs->count('r') || attrs->at('r').empty()) {
    return Errorf("SCRAM client-first lacks the user or the nonce");
  }
  auto user = scram::UnescapeUsername(attrs->at('n'));
  if (!user.ok()) return user.error();
  const Credential* c = find(db, *user, mechanism);
  if (c == nullptr) return Errorf("no %s credentials for %s.%s", mechanism, db, *user);

  conv.Hash = hashOf(mechanism);
  conv.Database = db;
  conv.User = *user;
  conv.Mechanism = mechanism;
  // The combined nonce begins with the client's, and client-final must repeat it whole.
  conv.Nonce = attrs->at('r') + scram::NewNonce();
  conv.ServerFirst =
      format::Sprintf("r=%s,s=%s,i=%d", conv.Nonce, base64::Encode(c->Salt), announced_.value_or(c->Iterations));
  // ClientFirstBare and ServerFirst stay in the conversation because Continue rebuilds the
  // AuthMessage from them.
  conv.Step = SaslConversation::Stage::AwaitClientFinal;
  return SaslReply{conv.ServerFirst, false};
}

Result<SaslReply> Authenticator::Continue(SaslConversation& conv, std::string_view payload, bool forgeSignature) const {
  using Stage = SaslConversation::Stage;
  if (conv.Step == Stage::AwaitGssapiToken) return gssapiStep(conv, payload);
  // The client's last, empty message ends a SCRAM exchange whose proof already passed; its payload
  // is not examined.
  if (conv.Step == Stage::AwaitEmptyFinal) {
    conv.Step = Stage::Finished;
    return SaslReply{"", true};
  }
  // Any other stage, Finished included, refuses further steps.
  if (conv.Step != Stage::AwaitClientFinal) return Errorf("the SASL conversation is over");

  // client-final: "c=<gs2 header in Base64>,r=<nonce>,p=<proof>", proof last.
  size_t proofAt = payload.rfind(",p=");
  // rfind takes the last ",p=", so the proof must be the final attribute. Everything before it is
  // the client-final-without-proof that goes into the AuthMessage.
  if (proofAt == std::string_view::npos) return Errorf("SCRAM client-final lacks the proof");
  const std::string withoutProof(payload.substr(0, proofAt));
  auto attrs = scram::ParseAttributes(payload);
  if (!attrs.ok()) return attrs.error();
  if (attrs->count('c') == 0 || attrs->at('c') != base64::Encode(conv.Gs2Header)) {
    return Errorf("SCRAM channel binding does not match the header");
  }
  if (attrs->count('r') == 0 || attrs->at('r') != conv.Nonce) return Errorf("SCRAM nonce does not match");
  auto proof = base64::Decode(attrs->at('p'));
  if (!proof.ok()) return proof.error();

  const Credential* c = find(conv.Database, conv.User, conv.Mechanism);
  // Client-first-bare, server-first and client-final-without-proof, joined by commas: the string
  // the client's proof is made over.
  const std::string authMessage = conv.ClientFirstBare + "," + conv.ServerFirst + "," + withoutProof;
  if (c == nullptr || !scram::VerifyClientProof(conv.Hash, c->StoredKey, authMessage, *proof)) {
    // A wrong proof closes the conversation, so a retry on it reports that the conversation is
    // over.
    conv.Step = Stage::Finished;
    return Errorf("wrong password for %s.%s", conv.Database, conv.User);
  }
  std::string signature = scram::ServerSignature(conv.Hash, c->ServerKey, authMessage);
  // Flipping bits in the first byte makes the signature differ from the right one, so a client
  // that checks it must refuse the server.
  if (forgeSignature) signature[0] = static_cast<char>(signature[0] ^ 0x5A);
  // From here Authenticated() is true; the signature goes out with Done false, and the exchange
  // waits for the client's empty reply.
  conv.Step = Stage::AwaitEmptyFinal;
  return SaslReply{"v=" + base64::Encode(signature), false};
}

}  // namespace qtools::testing
