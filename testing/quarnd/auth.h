// The stand-in's side of authentication: stored credentials derived from the
// configured users' passwords (salted keys, never the password itself), the
// SASL conversations of SCRAM-SHA-1, SCRAM-SHA-256, PLAIN and GSSAPI (a
// Kerberos principal logs in as the user of that name), and the users that
// log in by their client certificate (QUARNBASE-X509).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "quarnlink/scram.h"
#include "testing/quarnd/gssapi.h"
#include "testing/quarnd/user.h"

namespace qtools::testing {

//! The mechanisms the stand-in can offer.
inline const std::vector<std::string> kSupportedMechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN",
                                                              "QUARNBASE-X509", "GSSAPI"};

//! One step's answer: the payload for the client and whether the exchange is over.
struct SaslReply {
  std::string Payload;
  bool Done = false;
};

//! The state of one SASL conversation on a connection.
struct SaslConversation {
  enum class Stage { AwaitClientFinal, AwaitEmptyFinal, AwaitGssapiToken, Finished };
  Stage Step = Stage::AwaitClientFinal;
  quarnlink::scram::Hash Hash = quarnlink::scram::Hash::Sha256;
  std::string Database;
  std::string User;
  std::string Mechanism;
  std::string Gs2Header;
  std::string ClientFirstBare;
  std::string ServerFirst;
  std::string Nonce;
  std::unique_ptr<GssapiAcceptor> Gssapi;

  /// Whether the client has proven who it is.
  bool Authenticated() const { return Step == Stage::AwaitEmptyFinal || Step == Stage::Finished; }
};

class Authenticator {
 public:
  /// Derives the stored credentials of every user with `iterations` SCRAM
  /// iterations, the count that server-first messages state unless
  /// `announced` gives another; `gssapi` is the principal GSSAPI logins are
  /// for. An error names a user whose mechanism is unknown or whose password
  /// SASLprep refuses.
  static Result<Authenticator> Create(const std::vector<User>& users, int iterations, GssapiService gssapi,
                                      std::optional<int> announced = std::nullopt);

  /// Whether any user is configured (then commands need a login).
  bool HasUsers() const { return !users_.empty(); }

  /// The mechanisms of the user "<db>.<name>", for the handshake's
  /// saslSupportedMechs; none when the user is unknown.
  std::vector<std::string> MechanismsOf(std::string_view dbDotUser) const;

  /// Whether "<db>.<subject>" is a user that logs in by a client
  /// certificate with that subject.
  bool HasCertificateUser(const std::string& db, const std::string& subject) const;

  /// Begins a conversation on `db` with a supported mechanism. PLAIN is
  /// done at once; SCRAM answers with the server-first message, GSSAPI with
  /// the acceptor's token. Errors give the reason a login fails.
  Result<SaslReply> Start(SaslConversation& conv, const std::string& db, const std::string& mechanism,
                          std::string_view payload) const;

  /// The next step of a SCRAM conversation: checks the client's proof and
  /// answers the server signature (a wrong one when `forgeSignature`), then
  /// ends on the client's empty final message. A GSSAPI conversation goes on
  /// until its exchange is complete and the principal is a GSSAPI user of
  /// the conversation's database.
  Result<SaslReply> Continue(SaslConversation& conv, std::string_view payload, bool forgeSignature) const;

 private:
  struct Credential {
    std::string Salt;
    int Iterations = 0;
    std::string StoredKey;
    std::string ServerKey;
  };
  struct Account {
    std::vector<std::string> Mechanisms;
    std::map<std::string, Credential> Credentials;  // by mechanism
  };

  const Credential* find(const std::string& db, const std::string& user, const std::string& mechanism) const;
  bool hasMechanism(const std::string& db, const std::string& user, const std::string& mechanism) const;
  Result<SaslReply> gssapiStep(SaslConversation& conv, std::string_view payload) const;
  Result<SaslReply> plain(SaslConversation& conv, const std::string& db, std::string_view payload) const;
  Result<SaslReply> scramFirst(SaslConversation& conv, const std::string& db, const std::string& mechanism,
                               std::string_view payload) const;

  std::map<std::pair<std::string, std::string>, Account> users_;  // by (db, name)
  GssapiService gssapi_;
  std::optional<int> announced_;  // the count server-first messages state
};

}  // namespace qtools::testing
