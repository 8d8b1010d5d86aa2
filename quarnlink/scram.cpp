// SCRAM primitives and the client conversation (see scram.h), on OpenSSL's
// libcrypto and libidn's stringprep.
#include "quarnlink/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stringprep.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "common/base64/base64.h"

namespace quarnlink::scram {

namespace base64 = qtools::base64;
using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace {

// Any value other than Sha1 selects SHA-256.
const EVP_MD* digestOf(Hash hash) { return hash == Hash::Sha1 ? EVP_sha1() : EVP_sha256(); }

// The output length comes from the digest itself: 20 bytes for SHA-1, 32 for SHA-256 and 16 for
// MD5.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Each byte becomes two lowercase digits, high nibble first, so a 16-byte MD5 digest gives 32
// characters and byte 0x3f gives "3f".
std::string lowerHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Returns null when the attribute is absent, so callers can tell a missing attribute from an empty
// value.
const std::string* attribute(const std::map<char, std::string>& attrs, char name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

}  // namespace

std::string H(Hash hash, std::string_view data) { return digest(digestOf(hash), data); }

// The key length is narrowed to int for OpenSSL; the result has the digest length.
std::string HMAC(Hash hash, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(digestOf(hash), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hi(Hash hash, std::string_view password, std::string_view salt, int iterations) {
  const EVP_MD* md = digestOf(hash);
  // The derived key is as long as the chosen digest; ClientKey and ServerKey then use it as their
  // HMAC key.
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations, md,
                    static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string ClientKey(Hash hash, std::string_view saltedPassword) { return HMAC(hash, saltedPassword, "Client Key"); }
std::string ServerKey(Hash hash, std::string_view saltedPassword) { return HMAC(hash, saltedPassword, "Server Key"); }
std::string StoredKey(Hash hash, std::string_view clientKey) { return H(hash, clientKey); }

std::string ClientSignature(Hash hash, std::string_view storedKey, std::string_view authMessage) {
  return HMAC(hash, storedKey, authMessage);
}

std::string ServerSignature(Hash hash, std::string_view serverKey, std::string_view authMessage) {
  return HMAC(hash, serverKey, authMessage);
}

std::string ClientProof(std::string_view clientKey, std::string_view clientSignature) {
  std::string out(clientKey);
  // XORs only over the shorter of the two inputs and keeps the key's length; VerifyClientProof
  // checks the lengths before relying on this.
  for (size_t i = 0; i < out.size() && i < clientSignature.size(); ++i) out[i] ^= clientSignature[i];
  return out;
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyClientProof(Hash hash, std::string_view storedKey, std::string_view authMessage, std::string_view proof) {
  // proof = ClientKey XOR ClientSignature, so XOR-ing the signature back out
  // recovers the client key, whose hash must be the stored key.
  const std::string signature = ClientSignature(hash, storedKey, authMessage);
  // A proof of the wrong length is refused before any XOR, so a short proof cannot yield a
  // truncated key.
  if (proof.size() != signature.size()) return false;
  return SecretsEqual(H(hash, ClientProof(proof, signature)), storedKey);
}

Result<std::string> SaslPrep(std::string_view text) {
  char* out = nullptr;
  // Copied so the library receives a NUL-terminated string; a NUL inside `text` ends the input
  // there.
  const std::string in(text);
  const int rc = stringprep_profile(in.c_str(), &out, "SASLprep", Stringprep_profile_flags(0));
  if (rc != STRINGPREP_OK) return Errorf("SASLprep: %s", stringprep_strerror(static_cast<Stringprep_rc>(rc)));
  // The library allocates the prepared text, so it is copied out and released with free.
  std::string prepared(out);
  std::free(out);
  return prepared;
}

std::string PasswordDigest(std::string_view user, std::string_view password) {
  std::string text(user);
  // The result is the user, the fixed middle text and the password, hashed with MD5 and written as
  // 32 lowercase hex digits.
  text += ":quarnbase:";
  text += password;
  return lowerHex(digest(EVP_md5(), text));
}

std::string EscapeUsername(std::string_view user) {
  std::string out;
  for (char c : user) {
    // Each input character is tested, so the "=" produced by an escape is never escaped again:
    // "a=b,c" becomes "a=3Db=2Cc".
    if (c == '=') out += "=3D";
    else if (c == ',') out += "=2C";
    else out += c;
  }
  return out;
}

Result<std::string> UnescapeUsername(std::string_view escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Any comma in the escaped form is an error, since escaping never leaves one behind.
    if (escaped[i] == ',') return Errorf("scram: user name %q holds an unescaped comma", escaped);
    if (escaped[i] != '=') {
      out += escaped[i];
      continue;
    }
    // substr clamps at the end, so a trailing "=" or "=3" yields a code shorter than two
    // characters, which is refused as an invalid escape.
    const std::string_view code = escaped.substr(i + 1, 2);
    if (code == "3D") out += '=';
    else if (code == "2C") out += ',';
    else return Errorf("scram: user name %q holds an invalid escape", escaped);
    // Skips the two code characters; the loop's own increment passes over the "=".
    i += 2;
  }
  return out;
}

Result<std::map<char, std::string>> ParseAttributes(std::string_view message) {
  std::map<char, std::string> attrs;
  size_t pos = 0;
  // Using <= lets the last part, which has no comma after it, be read; after that part pos passes
  // the end and the loop stops. An empty message, two adjacent commas or a trailing comma yields
  // an empty part, which is refused.
  while (pos <= message.size()) {
    const size_t comma = std::min(message.find(',', pos), message.size());
    const std::string_view part = message.substr(pos, comma - pos);
    // Only the first two characters are checked, so a value may itself hold "=", as Base64 padding
    // does.
    if (part.size() < 2 || part[1] != '=' || !std::isalpha(static_cast<unsigned char>(part[0]))) {
      return Errorf("scram: malformed attribute %q", part);
    }
    if (!attrs.emplace(part[0], std::string(part.substr(2))).second) {
      return Errorf("scram: attribute %q is repeated", std::string(1, part[0]));
    }
    pos = comma + 1;
  }
  return attrs;
}

std::string NewNonce() {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  // Twenty-four bytes encode to 32 Base64 characters without padding.
  return base64::Encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

Result<ServerFirst> ParseServerFirst(std::string_view message, std::string_view clientNonce) {
  auto attrs = ParseAttributes(message);
  if (!attrs.ok()) return attrs.error();
  // A server error attribute is reported before any other attribute is looked at.
  if (const auto* e = attribute(*attrs, 'e')) return Errorf("scram: server error: %s", *e);
  const std::string* nonce = attribute(*attrs, 'r');
  const std::string* salt64 = attribute(*attrs, 's');
  const std::string* iter = attribute(*attrs, 'i');
  if (!nonce || !salt64 || !iter) return Errorf("scram: server-first message %q lacks r, s or i", message);
  // The server nonce must be strictly longer than the client's and begin with it; a nonce equal to
  // the client's is refused as well.
  if (nonce->size() <= clientNonce.size() || !nonce->starts_with(clientNonce)) {
    return Errorf("scram: server nonce does not extend the client nonce");
  }
  int64_t iterations = 0;
  // Parsing into int64 lets counts above the int range, such as 2147483647, reach the range checks
  // and appear in the error; text that overflows int64 or has trailing characters is refused here.
  const auto [end, ec] = std::from_chars(iter->data(), iter->data() + iter->size(), iterations);
  if (ec != std::errc() || end != iter->data() + iter->size()) {
    return Errorf("scram: invalid iteration count %q", *iter);
  }
  if (iterations < kMinIterations) {
    return Errorf("scram: server asks for %d iterations, fewer than the minimum of %d", iterations, kMinIterations);
  }
  if (iterations > kMaxIterations) {
    return Errorf("scram: server asks for %d iterations, more than the maximum of %d", iterations, kMaxIterations);
  }
  auto salt = base64::Decode(*salt64);
  if (!salt.ok()) return Errorf("scram: invalid salt: %v", salt.error());
  // The cast is exact because the count has been checked to lie between the two limits, both of
  // which fit in an int.
  return ServerFirst{*nonce, std::move(*salt), static_cast<int>(iterations)};
}

ScramClient::ScramClient(Hash hash, std::string user, std::string password, std::string clientNonce)
    : hash_(hash), user_(std::move(user)), password_(std::move(password)), nonce_(std::move(clientNonce)) {}

// The user name is escaped but not SASLprepped here; the nonce is used as given.
std::string ScramClient::ClientFirst() const { return "n,,n=" + EscapeUsername(user_) + ",r=" + nonce_; }

Result<std::string> ScramClient::ClientFinal(std::string_view serverFirst) {
  auto first = ParseServerFirst(serverFirst, nonce_);
  if (!first.ok()) return first.error();

  const std::string withoutProof = "c=biws,r=" + first->Nonce;
  // Drops the three-character GS2 header "n,," so that only the bare message enters the auth
  // message.
  const std::string clientFirstBare = ClientFirst().substr(3);  // without the "n,," header
  // The auth message joins the bare client-first message, the server-first text as received and
  // the final message without its proof, separated by commas; the server builds the same string,
  // so any difference of a single byte makes the proof fail.
  const std::string authMessage = clientFirstBare + "," + std::string(serverFirst) + "," + withoutProof;
  // Hi runs only after ParseServerFirst has accepted the iteration count, so its cost is bounded
  // by kMaxIterations.
  const std::string salted = Hi(hash_, password_, first->Salt, first->Iterations);
  const std::string clientKey = ClientKey(hash_, salted);
  const std::string signature = ClientSignature(hash_, StoredKey(hash_, clientKey), authMessage);
  // Stored for VerifyServerFinal; if parsing fails above, it keeps its previous value.
  serverSignature_ = ServerSignature(hash_, ServerKey(hash_, salted), authMessage);
  return withoutProof + ",p=" + base64::Encode(ClientProof(clientKey, signature));
}

Status ScramClient::VerifyServerFinal(std::string_view serverFinal) const {
  auto attrs = ParseAttributes(serverFinal);
  if (!attrs.ok()) return attrs.error();
  if (const auto* e = attribute(*attrs, 'e')) return Errorf("scram: server error: %s", *e);
  const std::string* v = attribute(*attrs, 'v');
  if (!v) return Errorf("scram: server-final message lacks the server signature");
  auto signature = base64::Decode(*v);
  // The empty check refuses verification before ClientFinal has run, since a signature that
  // decodes to nothing would otherwise equal the still-empty expected one. A decoding failure
  // gives the same error as a mismatch.
  if (serverSignature_.empty() || !signature.ok() || !SecretsEqual(*signature, serverSignature_)) {
    return Errorf("scram: server signature does not match: the server did not prove it knows the credentials");
  }
  return {};
}

}  // namespace quarnlink::scram
