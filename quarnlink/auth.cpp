// Authentication conversations (see auth.h), and the one-step X.509 login. The password is used only to
// derive keys or, for PLAIN, to fill the one payload; it never enters an
// error message.
#include "quarnlink/auth.h"

#include <algorithm>

#include "quarnlink/gssapi.h"
#include "quarnlink/quarnlink.h"
#include "quarnlink/scram.h"
#include "quarnlink/socket.h"

namespace quarnlink::detail {

using bson::D;
using bson::Value;
using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace {

// Mechanism names are compared exactly as given, so a dial naming "gssapi" in lower case matches
// none of these and CredentialOf refuses it.
constexpr const char* kScramSha1 = "SCRAM-SHA-1";
constexpr const char* kScramSha256 = "SCRAM-SHA-256";
constexpr const char* kPlain = "PLAIN";
constexpr const char* kX509 = "QUARNBASE-X509";
constexpr const char* kGssapi = "GSSAPI";

// A SCRAM conversation has three steps; a server that keeps going past a
// few more is not finishing.
constexpr int kMaxSaslSteps = 5;
// A GSSAPI conversation has three or four.
constexpr int kMaxGssapiSteps = 10;

// Every payload the client sends travels as BSON binary of the generic subtype 0x00.
Value binary(std::string data) { return Value(bson::Binary{0x00, std::move(data)}); }

// A reply may carry its payload as binary or as a string; any other type, or no field at all, is
// an error that quotes nothing from the reply.
Result<std::string> payloadOf(const D& reply) {
  const Value* p = bson::Lookup(reply, "payload");
  if (p && p->is<bson::Binary>()) return p->as<bson::Binary>().Data;
  if (p && p->is<std::string>()) return p->as<std::string>();
  return Errorf("authentication reply holds no payload");
}

// A missing or non-boolean "done" counts as not done, so the conversation loops keep stepping
// until their step limits.
bool doneOf(const D& reply) {
  const Value* done = bson::Lookup(reply, "done");
  return done && done->is<bool>() && done->as<bool>();
}

// The server's conversationId is echoed back whatever its type; a reply without one gets 0.
Value conversationIdOf(const D& reply) {
  const Value* id = bson::Lookup(reply, "conversationId");
  return id ? *id : Value(int32_t{0});
}

D saslStart(const std::string& mechanism, std::string payload) {
  return {{"saslStart", Value(int32_t{1})},
          {"mechanism", Value(mechanism)},
          {"payload", binary(std::move(payload))},
          {"autoAuthorize", Value(int32_t{1})}};
}

// The next step of the conversation that `reply` belongs to.
D saslContinue(const D& reply, std::string payload) {
  return {{"saslContinue", Value(int32_t{1})},
          {"conversationId", conversationIdOf(reply)},
          {"payload", binary(std::move(payload))}};
}

// The payload is an empty authorization identity, then NUL, user, NUL and password: user "pat"
// with "plain-pw" gives "\0pat\0plain-pw".
Status loginPlain(Socket& socket, const Credential& cred, Deadline deadline) {
  std::string payload;
  payload += '\0';
  payload += cred.Username;
  payload += '\0';
  payload += cred.Password;
  auto reply = socket.Command(cred.Source, saslStart(kPlain, std::move(payload)), deadline);
  if (!reply.ok()) return reply.error();
  if (!doneOf(*reply)) return Errorf("PLAIN authentication did not finish in one step");
  return {};
}

Status loginScram(Socket& socket, const Credential& cred, const std::string& mechanism, Deadline deadline) {
  // Any name other than SCRAM-SHA-256 runs SHA-1; Login passes only these two.
  const auto hash = mechanism == kScramSha256 ? scram::Hash::Sha256 : scram::Hash::Sha1;
  std::string password;
  // SHA-1 derives its keys from a digest of user and password, SHA-256 from the SASLprep form of
  // the password. A password SASLprep refuses ends the login before anything is sent, and the
  // error carries SASLprep's message, not the password.
  if (hash == scram::Hash::Sha1) {
    password = scram::PasswordDigest(cred.Username, cred.Password);
  } else {
    auto prepared = scram::SaslPrep(cred.Password);
    if (!prepared.ok()) return Errorf("password: %v", prepared.error());
    password = std::move(*prepared);
  }
  scram::ScramClient client(hash, cred.Username, std::move(password), scram::NewNonce());

  auto reply = socket.Command(cred.Source, saslStart(mechanism, client.ClientFirst()), deadline);
  if (!reply.ok()) return reply.error();
  // A server that finishes before it has seen the client's proof has proved nothing about itself,
  // so that ends the login.
  if (doneOf(*reply)) return Errorf("server ended the %s exchange before the client's proof", mechanism);
  // `reply` is reassigned below, so the first reply is kept; every later step takes its
  // conversationId from it.
  const D first = *reply;
  auto serverFirst = payloadOf(*reply);
  if (!serverFirst.ok()) return serverFirst.error();
  auto clientFinal = client.ClientFinal(*serverFirst);
  if (!clientFinal.ok()) return clientFinal.error();

  auto next = [&](std::string payload) {
    return socket.Command(cred.Source, saslContinue(first, std::move(payload)), deadline);
  };
  reply = next(std::move(*clientFinal));
  if (!reply.ok()) return reply.error();
  auto serverFinal = payloadOf(*reply);
  if (!serverFinal.ok()) return serverFinal.error();
  // The server's signature is checked before any further step, so a mismatch ends the login even
  // when the server already said done.
  if (auto st = client.VerifyServerFinal(*serverFinal); !st) return st;
  // After the proof the server may ask for empty steps. At most kMaxSaslSteps empty continues are
  // sent: steps 0 to 4 send one each, and step 5 gives the error.
  for (int step = 0; !doneOf(*reply); ++step) {
    if (step == kMaxSaslSteps) return Errorf("server did not finish the %s exchange", mechanism);
    reply = next("");
    if (!reply.ok()) return reply.error();
  }
  return {};
}

// QUARNBASE-X509: the server takes the user from the client certificate of
// the TLS connection; a user name, when given, must be that certificate's
// subject.
Status loginX509(Socket& socket, const Credential& cred, Deadline deadline) {
  // This is an authenticate command, not a SASL conversation; it is sent to cred.Source, which
  // CredentialOf sets to $external unless the dial names one.
  D command{{"authenticate", Value(int32_t{1})}, {"mechanism", Value(kX509)}};
  if (!cred.Username.empty()) command.push_back({"user", Value(cred.Username)});
  auto reply = socket.Command(cred.Source, command, deadline);
  // Any successful reply counts as logged in; its fields are not read.
  if (!reply.ok()) return reply.error();
  return {};
}

// GSSAPI: the SASL client's tokens go out until the server says it is done,
// which it may only say once the client's side is complete too.
Status loginGssapi(Socket& socket, const Credential& cred, Deadline deadline) {
  std::string host = cred.ServiceHost;
  if (host.empty()) {
    // Without a configured service host, the host part of the server's address is used.
    auto split = SplitHostPort(socket.Desc().Addr.String());
    if (!split.ok()) return split.error();
    host = split->first;
  }
  auto client = GssapiClient::New(cred.Service.empty() ? kDefaultGssapiService : cred.Service, host, cred.Username,
                                 cred.Password);
  if (!client.ok()) return Errorf("GSSAPI login: %v", client.error());
  auto token = (*client)->Start();
  if (!token.ok()) return Errorf("GSSAPI login: %v", token.error());
  auto reply = socket.Command(cred.Source, saslStart(kGssapi, std::move(*token)), deadline);
  // Each server token is fed to the client and its answer sent back until the server says done. A
  // failed command leaves the loop and is returned below; each continue takes the conversationId
  // of the reply just received.
  for (int step = 0; reply.ok() && !doneOf(*reply); ++step) {
    if (step == kMaxGssapiSteps) return Errorf("server did not finish the GSSAPI exchange");
    auto serverToken = payloadOf(*reply);
    if (!serverToken.ok()) return serverToken.error();
    token = (*client)->Step(*serverToken);
    if (!token.ok()) return Errorf("GSSAPI login: %v", token.error());
    reply = socket.Command(cred.Source, saslContinue(*reply, std::move(*token)), deadline);
  }
  if (!reply.ok()) return reply.error();
  // A server that says done before the client's side is complete is refused.
  if (!(*client)->Complete()) return Errorf("server ended the GSSAPI exchange before the client had finished");
  return {};
}

}  // namespace

Result<std::optional<Credential>> CredentialOf(const DialInfo& info) {
  // A certificate or a ticket names the user when the dial does not.
  if (info.Username.empty() && info.Mechanism != kX509 && info.Mechanism != kGssapi) {
    return std::optional<Credential>();
  }
  const std::string& mech = info.Mechanism;
  // An empty mechanism passes here; Login chooses it from the server's offer.
  if (!mech.empty() && mech != kScramSha1 && mech != kScramSha256 && mech != kPlain && mech != kX509 &&
      mech != kGssapi) {
    return Errorf("unsupported authentication mechanism: %s", mech);
  }
  Credential cred{info.Username, info.Password, info.Source, mech, info.Service, info.ServiceHost};
  if (cred.Source.empty()) {
    // PLAIN, GSSAPI and X.509 default to $external, the SCRAM mechanisms and the empty one to
    // admin.
    const bool external = mech == kGssapi || mech == kPlain || mech == kX509;
    cred.Source = external ? "$external" : "admin";
  }
  return std::optional<Credential>(std::move(cred));
}

std::string NegotiationUser(const std::optional<Credential>& cred) {
  // Only an empty mechanism makes the handshake ask for the user's mechanisms: source "admin" and
  // user "ann" give "admin.ann".
  if (!cred || !cred->Mechanism.empty()) return "";
  return cred->Source + "." + cred->Username;
}

Status Login(Socket& socket, const Credential& cred, Deadline deadline) {
  if (cred.Mechanism == kPlain) return loginPlain(socket, cred, deadline);
  if (cred.Mechanism == kX509) return loginX509(socket, cred, deadline);
  if (cred.Mechanism == kGssapi) return loginGssapi(socket, cred, deadline);
  std::string mechanism = cred.Mechanism;
  if (mechanism.empty()) {
    // SCRAM-SHA-256 is taken when the server offers it, else SCRAM-SHA-1, as for a user whose
    // account has SHA-1 only.
    const auto& offered = socket.Desc().SaslMechanisms;
    const bool sha256 = std::find(offered.begin(), offered.end(), kScramSha256) != offered.end();
    mechanism = sha256 ? kScramSha256 : kScramSha1;
  }
  return loginScram(socket, cred, mechanism, deadline);
}

}  // namespace quarnlink::detail
