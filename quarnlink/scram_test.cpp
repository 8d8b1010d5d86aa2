// SCRAM tests: the conversations of RFC 5802 (SHA-1) and RFC 7677 (SHA-256),
// the client's refusals, and the helpers the server side shares.
#include "quarnlink/scram.h"

#include <gtest/gtest.h>

#include "common/base64/base64.h"

namespace quarnlink::scram {
namespace {

namespace base64 = qtools::base64;

// One complete exchange: the hash, the client nonce given to the client, and the four messages the
// client must produce or accept, in order.
struct Conversation {
  Hash hash;
  const char* clientNonce;
  const char* clientFirst;
  const char* serverFirst;
  const char* clientFinal;
  const char* serverFinal;
};

// The published example exchanges for user "user" and password "pencil".
const Conversation kRfc5802{Hash::Sha1, "fyko+d2lbbFgONRv9qkxdawL", "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
                            "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
                            "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
                            "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};
// The SHA-256 exchange for the same user and password; its server nonce holds punctuation that
// ParseAttributes must pass through unchanged.
const Conversation kRfc7677{
    Hash::Sha256, "rOprNGfwEbeRWgbNEkqO", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};

TEST(Scram, PublishedConversations) {
  for (const auto& c : {kRfc5802, kRfc7677}) {
    SCOPED_TRACE(c.clientNonce);
    // The password is passed as plain text, as both published exchanges use it, and not through
    // PasswordDigest.
    ScramClient client(c.hash, "user", "pencil", c.clientNonce);
    EXPECT_EQ(client.ClientFirst(), c.clientFirst);
    // Only ClientFinal derives the keys and remembers the expected server signature, so
    // VerifyServerFinal must come after it.
    auto final = client.ClientFinal(c.serverFirst);
    ASSERT_TRUE(final.ok()) << final.error().Message();
    EXPECT_EQ(*final, c.clientFinal);
    EXPECT_TRUE(client.VerifyServerFinal(c.serverFinal).ok());
  }
}

// The server side of the same exchange, from the primitives alone: the
// proof verifies against the stored key and the server signature matches.
TEST(Scram, ServerSideVerifiesThePublishedProof) {
  for (const auto& c : {kRfc5802, kRfc7677}) {
    SCOPED_TRACE(c.clientNonce);
    // Only the salt is taken from the server-first attributes; the iteration count is written as
    // 4096, the value both messages state.
    auto first = ParseAttributes(c.serverFirst);
    ASSERT_TRUE(first.ok());
    const std::string salted = Hi(c.hash, "pencil", *base64::Decode(first->at('s')), 4096);
    const std::string stored = StoredKey(c.hash, ClientKey(c.hash, salted));
    const std::string finalText = c.clientFinal;
    // Cutting at ",p=" gives the client-final text without its proof, which is the last part of
    // the auth message.
    const std::string withoutProof = finalText.substr(0, finalText.find(",p="));
    // Built the same way ClientFinal builds it, with the "n,," header dropped from the
    // client-first message.
    const std::string authMessage =
        std::string(c.clientFirst).substr(3) + "," + c.serverFirst + "," + withoutProof;
    auto proof = base64::Decode(ParseAttributes(finalText)->at('p'));
    ASSERT_TRUE(proof.ok());
    EXPECT_TRUE(VerifyClientProof(c.hash, stored, authMessage, *proof));
    std::string forged = *proof;
    // Flipping one bit of the proof must make it fail against the same stored key.
    forged[0] ^= 1;
    EXPECT_FALSE(VerifyClientProof(c.hash, stored, authMessage, forged));
    // The server-final message is "v=" followed by the Base64 server signature.
    EXPECT_EQ("v=" + base64::Encode(ServerSignature(c.hash, ServerKey(c.hash, salted), authMessage)), c.serverFinal);
  }
}

// Each server-first message is refused with the given text before any key is derived. The cases
// cover the iteration bounds (4095 and 10000001 just outside them, a negative count, 2147483647
// beyond the maximum, and a twenty-digit count that overflows int64), a nonce that differs from or
// only repeats the client's, a count with trailing text, a bad salt, a missing salt, a server
// error, and an empty attribute between two commas.
TEST(Scram, ClientRefusesWhatTheServerMustNotSend) {
  const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL";
  struct Case {
    const char* serverFirst;
    const char* error;
  } cases[] = {
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4095",
       "scram: server asks for 4095 iterations, fewer than the minimum of 4096"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=-1",
       "scram: server asks for -1 iterations, fewer than the minimum of 4096"},
      // Refused before any key is derived: deriving them would hold the client for minutes.
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=10000001",
       "scram: server asks for 10000001 iterations, more than the maximum of 10000000"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=2147483647",
       "scram: server asks for 2147483647 iterations, more than the maximum of 10000000"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=99999999999999999999",
       "scram: invalid iteration count \"99999999999999999999\""},
      {"r=other3rfc,s=QSXCR+Q6sek8bf92,i=4096", "scram: server nonce does not extend the client nonce"},
      {"r=fyko+d2lbbFgONRv9qkxdawL,s=QSXCR+Q6sek8bf92,i=4096", "scram: server nonce does not extend the client nonce"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4k", "scram: invalid iteration count \"4k\""},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSX*,i=4096", "scram: invalid salt: invalid Base64 text \"QSX*\""},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,i=4096",
       "scram: server-first message \"r=fyko+d2lbbFgONRv9qkxdawL3rfc,i=4096\" lacks r, s or i"},
      {"e=other-error", "scram: server error: other-error"},
      {"r=x,,i=1", "scram: malformed attribute \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverFirst);
    // A fresh client for each case, so no state from an earlier case carries over.
    ScramClient client(Hash::Sha1, "user", "pencil", nonce);
    auto r = client.ClientFinal(c.serverFirst);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(Scram, ServerFirstStatesNonceSaltAndIterations) {
  // The client nonce "abc" is a proper prefix of "abcdef", and the count equals the maximum, which
  // shows the upper bound is inclusive.
  auto first = ParseServerFirst("r=abcdef,s=c2FsdA==,i=10000000", "abc");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Nonce, "abcdef");
  EXPECT_EQ(first->Salt, "salt");
  EXPECT_EQ(first->Iterations, kMaxIterations);
}

TEST(Scram, ClientRefusesAForgedServerSignature) {
  const char* forged = "scram: server signature does not match: the server did not prove it knows the credentials";
  ScramClient client(Hash::Sha1, "user", "pencil", kRfc5802.clientNonce);
  // Before the client-final message nothing can match.
  EXPECT_EQ(client.VerifyServerFinal(kRfc5802.serverFinal).error().Message(), forged);
  ASSERT_TRUE(client.ClientFinal(kRfc5802.serverFirst).ok());
  // A well-formed Base64 signature that is not the expected one is refused.
  EXPECT_EQ(client.VerifyServerFinal("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA=").error().Message(), forged);
  // Text that is not Base64 gets the same error as a wrong signature.
  EXPECT_EQ(client.VerifyServerFinal("v=not base64").error().Message(), forged);
  // Without a "v" attribute, the error names the missing signature instead.
  EXPECT_EQ(client.VerifyServerFinal("x=1").error().Message(),
            "scram: server-final message lacks the server signature");
  // An "e" attribute is reported ahead of the missing signature.
  EXPECT_EQ(client.VerifyServerFinal("e=invalid-proof").error().Message(), "scram: server error: invalid-proof");
}

TEST(Scram, UserNamesAreEscapedBothWays) {
  EXPECT_EQ(EscapeUsername("a=b,c"), "a=3Db=2Cc");
  // The client-first message carries the escaped name.
  ScramClient client(Hash::Sha256, "a=b,c", "pw", "nonce");
  EXPECT_EQ(client.ClientFirst(), "n,,n=a=3Db=2Cc,r=nonce");
  EXPECT_EQ(*UnescapeUsername("a=3Db=2Cc"), "a=b,c");
  EXPECT_EQ(UnescapeUsername("a=3x").error().Message(), "scram: user name \"a=3x\" holds an invalid escape");
  EXPECT_EQ(UnescapeUsername("a,b").error().Message(), "scram: user name \"a,b\" holds an unescaped comma");
  // A "=" at the end has no code after it and counts as an invalid escape.
  EXPECT_EQ(UnescapeUsername("a=").error().Message(), "scram: user name \"a=\" holds an invalid escape");
}

TEST(Scram, SaslPrepAndTheSha1PasswordDigest) {
  // Non-ASCII space becomes a space, soft hyphen is removed, and Roman
  // numeral nine is NFKC-normalised to "IX" (RFC 4013 examples).
  EXPECT_EQ(*SaslPrep("I\xC2\xAD" "X"), "IX");
  EXPECT_EQ(*SaslPrep("user"), "user");
  EXPECT_EQ(*SaslPrep("\xE2\x85\xA8"), "IX");
  EXPECT_EQ(*SaslPrep("a\xC2\xA0" "b"), "a b");
  // Prohibited input yields an error rather than a prepared string.
  auto prohibited = SaslPrep("\x07");
  ASSERT_FALSE(prohibited.ok());
  // Only the prefix is checked, since the rest of the message is the library's own text.
  EXPECT_EQ(prohibited.error().Message().rfind("SASLprep: ", 0), 0u);

  // MD5 of "user:quarnbase:pencil", computed with md5sum.
  EXPECT_EQ(PasswordDigest("user", "pencil"), "bb1bc6d8ee96c33d39c148e14ef69cae");
}

TEST(Scram, AttributesAndNonces) {
  // The salt value keeps its "==" padding, since a part only needs "=" as its second character.
  auto attrs = ParseAttributes("r=abc,s=c2FsdA==,i=4096");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->at('r'), "abc");
  EXPECT_EQ(attrs->at('s'), "c2FsdA==");
  // A repeated letter is refused even though each part is well formed.
  EXPECT_EQ(ParseAttributes("r=1,r=2").error().Message(), "scram: attribute \"r\" is repeated");
  // A two-letter name fails because the second character is not "=".
  EXPECT_EQ(ParseAttributes("rr=1").error().Message(), "scram: malformed attribute \"rr=1\"");

  // Decoding the nonce back gives the 24 random bytes.
  EXPECT_EQ(base64::Decode(NewNonce())->size(), 24u);
  // Two nonces drawn one after the other are expected to differ.
  EXPECT_NE(NewNonce(), NewNonce());
}

}  // namespace
}  // namespace quarnlink::scram
