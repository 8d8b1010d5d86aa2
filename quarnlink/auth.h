// Logging a connection in: which credential a dial asks for, the SASL
// conversations of SCRAM-SHA-1, SCRAM-SHA-256, PLAIN and GSSAPI, and the
// QUARNBASE-X509 login by the client certificate.
#pragma once

#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "quarnlink/conn.h"

namespace quarnlink {
struct DialInfo;
}

namespace quarnlink::detail {

class Socket;

//! Who logs in, where and how; the password never leaves this record.
struct Credential {
  std::string Username;
  std::string Password;
  std::string Source;
  std::string Mechanism;  // empty: chosen from the server's offer
  std::string Service;      // GSSAPI service name; empty: "quarnbase"
  std::string ServiceHost;  // GSSAPI service host; empty: the server's host
};

/// The credential of a dial: none without a user name, except for the
/// mechanisms whose credential names the user (QUARNBASE-X509, GSSAPI); an
/// error for a mechanism the driver cannot run.
qtools::Result<std::optional<Credential>> CredentialOf(const DialInfo& info);

/// "<source>.<user>" when the handshake is to ask for the user's mechanisms
/// (the mechanism is empty), else "".
std::string NegotiationUser(const std::optional<Credential>& cred);

/// Logs `socket` in; a refusal gives the server's message.
qtools::Status Login(Socket& socket, const Credential& cred, Deadline deadline);

}  // namespace quarnlink::detail
