// SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677): the hash primitives,
// the keys, signatures and proofs, SASLprep, the password digest of the SHA-1
// variant, and the attribute syntax of the messages. The client conversation
// (ScramClient) checks the server's nonce, iteration count and signature;
// the primitives serve a server-side conversation as well.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace quarnlink::scram {

//! The hash function of a SCRAM variant.
enum class Hash { Sha1, Sha256 };

//! The lowest iteration count a client accepts from a server.
inline constexpr int kMinIterations = 4096;
//! The highest iteration count a client accepts: deriving the keys costs a
//! core this many rounds of HMAC, so a larger count (a hostile server's
//! 2147483647, say) would hold the client for minutes.
inline constexpr int kMaxIterations = 10000000;

/// H(data): the digest of `data`.
std::string H(Hash hash, std::string_view data);
/// HMAC(key, data).
std::string HMAC(Hash hash, std::string_view key, std::string_view data);
/// Hi(password, salt, i): PBKDF2 with HMAC and the digest length as output size.
std::string Hi(Hash hash, std::string_view password, std::string_view salt, int iterations);

/// HMAC(saltedPassword, "Client Key").
std::string ClientKey(Hash hash, std::string_view saltedPassword);
/// HMAC(saltedPassword, "Server Key").
std::string ServerKey(Hash hash, std::string_view saltedPassword);
/// H(clientKey).
std::string StoredKey(Hash hash, std::string_view clientKey);
/// HMAC(storedKey, authMessage).
std::string ClientSignature(Hash hash, std::string_view storedKey, std::string_view authMessage);
/// HMAC(serverKey, authMessage).
std::string ServerSignature(Hash hash, std::string_view serverKey, std::string_view authMessage);
/// clientKey XOR clientSignature (both of the digest length).
std::string ClientProof(std::string_view clientKey, std::string_view clientSignature);
/// Whether `proof` proves knowledge of the key whose H is `storedKey`.
bool VerifyClientProof(Hash hash, std::string_view storedKey, std::string_view authMessage, std::string_view proof);
/// Compares two secrets in time independent of where they differ.
bool SecretsEqual(std::string_view a, std::string_view b);

/// The SASLprep form of `text` (RFC 4013), or an error for prohibited input.
qtools::Result<std::string> SaslPrep(std::string_view text);
/// The password that SCRAM-SHA-1 feeds to Hi: the lowercase hex MD5 of
/// "<user>:quarnbase:<password>".
std::string PasswordDigest(std::string_view user, std::string_view password);

/// The user name as a SCRAM message carries it: "=" as "=3D", "," as "=2C".
std::string EscapeUsername(std::string_view user);
/// The inverse of EscapeUsername; any other "=" sequence is an error.
qtools::Result<std::string> UnescapeUsername(std::string_view escaped);

/// Parses "a=1,b=2" into its attributes; every part must be one letter, "="
/// and a value, and no letter may repeat.
qtools::Result<std::map<char, std::string>> ParseAttributes(std::string_view message);

//! What a server-first message states.
struct ServerFirst {
  std::string Nonce;   // the client's nonce extended by the server's
  std::string Salt;    // decoded from Base64
  int Iterations = 0;  // from kMinIterations to kMaxIterations
};

/// Parses the server-first message that answers `clientNonce`; refuses a
/// server error, a missing attribute, a nonce that does not extend the
/// client's, an iteration count outside kMinIterations to kMaxIterations and
/// a salt that is not Base64. Derives no key, so it is cheap on any input.
qtools::Result<ServerFirst> ParseServerFirst(std::string_view message, std::string_view clientNonce);

/// A fresh client or server nonce: 24 random bytes in Base64.
std::string NewNonce();

//! The client side of one SCRAM conversation.
class ScramClient {
 public:
  /// `password` is what Hi receives: the digest (SHA-1) or the SASLprep form (SHA-256).
  ScramClient(Hash hash, std::string user, std::string password, std::string clientNonce);

  /// "n,,n=<user>,r=<nonce>".
  std::string ClientFirst() const;
  /// The client-final message answering the server-first message, which
  /// ParseServerFirst must accept before any key is derived.
  qtools::Result<std::string> ClientFinal(std::string_view serverFirst);
  /// Checks the server-final message: the server's signature must match.
  qtools::Status VerifyServerFinal(std::string_view serverFinal) const;

 private:
  Hash hash_;
  std::string user_;
  std::string password_;
  std::string nonce_;
  std::string serverSignature_;  // expected, known after ClientFinal
};

}  // namespace quarnlink::scram
