// Making the test PKI with OpenSSL's library (see certs.h): P-256 keys,
// which are quick to generate even in a sanitizer build.
#include "testing/tls/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace qtools::testing {

namespace {

// Seconds in a day, the unit of the validity offsets from now.
constexpr long kDay = 24 * 60 * 60;

// Deleters that let unique_ptr free OpenSSL objects and files with their own free functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the earliest queued OpenSSL error, then clears the queue so a later failure does not
// pick up this one; "unknown error" when the queue is empty.
Error opensslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Errorf("test certificates: %s: %s", what, text);
}

//! What one certificate says and who signs it.
struct CertRequest {
  std::string CommonName;
  std::string AltNames;  // subjectAltName value, "DNS:localhost,IP:127.0.0.1"; empty for none
  long Serial = 1;
  // Validity starting a day back makes a certificate valid at once.
  long ValidFrom = -kDay;  // seconds from now
  long ValidTo = 365 * kDay;
  bool IsCA = false;
};

// "EC" gives a P-256 key; any other kind name goes to the generic key generator, which is how the
// ED25519 key below is made.
Result<Key> newKey(const char* kind = "EC") {
  Key key(kind == std::string("EC") ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, kind));
  if (!key) return opensslError("key generation");
  return key;
}

// The context names issuer and subject, which extensions computed from certificates, such as the
// subject key identifier "hash", need.
Status addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return opensslError("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// A certificate for `key`, signed by `issuerKey` in the name of `issuer`
// (itself when none).
Result<Cert> makeCert(const CertRequest& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  // The value 2 means X.509 version 3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), request.Serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.ValidFrom);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.ValidTo);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [name](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  };
  add("O", "Quarn Test");
  add("OU", "tools");
  add("CN", request.CommonName);
  // With no issuer the certificate names itself as issuer and becomes self-signed; the caller must
  // then pass the certificate's own key as issuerKey.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // A CA may sign certificates and CRLs; a leaf may only sign and do key agreement, which is
  // enough for P-256 TLS keys.
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, request.IsCA ? "critical,CA:TRUE" : "CA:FALSE"},
      {NID_key_usage, request.IsCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyAgreement"},
      {NID_subject_key_identifier, "hash"},
  };
  // Only when given: the CA and the client certificate get none.
  if (!request.AltNames.empty()) extensions.emplace_back(NID_subject_alt_name, request.AltNames);
  for (const auto& [nid, value] : extensions) {
    if (auto st = addExtension(cert.get(), signer, nid, value); !st) return st.error();
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return opensslError("signing " + request.CommonName);
  return cert;
}

// Writes the certificates, then the key (encrypted when `passPhrase` is
// not empty), into one PEM file.
Status writePEM(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key,
                const std::string& passPhrase = "") {
  // FileClose closes the file on every return path.
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f) return Errorf("test certificates: cannot write %s", path);
  for (X509* c : certs) {
    if (PEM_write_X509(f.get(), c) != 1) return opensslError("writing " + path);
  }
  // A null key writes certificates only, as for ca.pem.
  if (key == nullptr) return {};
  // A null cipher writes the key in the clear; with a phrase the key is AES-256-CBC encrypted
  // using the phrase passed directly, with no callback.
  const EVP_CIPHER* cipher = passPhrase.empty() ? nullptr : EVP_aes_256_cbc();
  auto* phrase = reinterpret_cast<const unsigned char*>(passPhrase.data());
  if (PEM_write_PrivateKey(f.get(), key, cipher, phrase, static_cast<int>(passPhrase.size()), nullptr, nullptr) != 1) {
    return opensslError("writing the key of " + path);
  }
  return {};
}

// Writes `cert` into a PEM block encrypted with `passPhrase`, the old PEM
// encryption (Proc-Type and DEK-Info headers), which any block may carry:
// whoever reads it needs the pass phrase, even for a certificate.
Status writeEncryptedBlock(const std::string& path, X509* cert, const std::string& passPhrase) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f) return Errorf("test certificates: cannot write %s", path);
  auto* phrase = reinterpret_cast<const unsigned char*>(passPhrase.data());
  if (PEM_ASN1_write(CHECKED_I2D_OF(X509, i2d_X509), PEM_STRING_X509, f.get(), cert, EVP_aes_256_cbc(), phrase,
                     static_cast<int>(passPhrase.size()), nullptr, nullptr) != 1) {
    return opensslError("writing " + path);
  }
  return {};
}

// A CRL signed by the CA that revokes one serial, valid from a day ago to 30 days ahead.
Status writeCRL(const std::string& path, X509* ca, EVP_PKEY* caKey, long revokedSerial) {
  std::unique_ptr<X509_CRL, CrlFree> crl(X509_CRL_new());
  // The value 1 means CRL version 2.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca));
  ASN1_TIME* last = X509_gmtime_adj(nullptr, -kDay);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 30 * kDay);
  // The set1 calls copy the times and X509_REVOKED_set_serialNumber copies the serial, so the
  // local ones are freed below; add0 hands the revoked entry to the CRL, so it is not freed here.
  X509_CRL_set1_lastUpdate(crl.get(), last);
  X509_CRL_set1_nextUpdate(crl.get(), next);
  X509_REVOKED* revoked = X509_REVOKED_new();
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(serial, revokedSerial);
  X509_REVOKED_set_serialNumber(revoked, serial);
  X509_REVOKED_set_revocationDate(revoked, last);
  X509_CRL_add0_revoked(crl.get(), revoked);
  ASN1_INTEGER_free(serial);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  // Sorted before signing, since the signature covers the list as it then stands.
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), caKey, EVP_sha256()) == 0) return opensslError("signing the CRL");
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f || PEM_write_X509_CRL(f.get(), crl.get()) != 1) return Errorf("test certificates: cannot write %s", path);
  return {};
}

}  // namespace

// The CA comes first because every leaf except the self-signed one, and the client, is signed by
// it; the CRL comes last, once the revoked serial has been issued.
Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
  TestCertificates out;
  out.ClientSubject = "CN=reporter,OU=tools,O=Quarn Test";
  out.KeyPassPhrase = "open sesame";
  const std::string localhost = "DNS:localhost,IP:127.0.0.1";
  // The revoked leaf gets this serial and the CRL lists it; each certificate has its own serial, 1
  // to 8.
  constexpr long kRevokedSerial = 5;

  auto caKey = newKey();
  if (!caKey.ok()) return caKey.error();
  // No issuer and its own key, so the CA signs itself.
  auto ca = makeCert({.CommonName = "Quarn Test CA", .AltNames = "", .Serial = 1, .IsCA = true}, caKey->get(), nullptr, caKey->get());
  if (!ca.ok()) return ca.error();
  out.CAFile = dir + "/ca.pem";
  if (auto st = writePEM(out.CAFile, {ca->get()}, nullptr); !st) return st.error();
  out.EncryptedBlockPEM = dir + "/encrypted-block.pem";
  // The block holds the CA certificate, encrypted with the same pass phrase as the encrypted
  // client key.
  if (auto st = writeEncryptedBlock(out.EncryptedBlockPEM, ca->get(), out.KeyPassPhrase); !st) return st.error();

  //! One leaf certificate with its own key and the file it goes to.
  struct Leaf {
    std::string* path;
    const char* file;
    CertRequest request;
    bool selfSigned = false;
  };
  // The named-ip leaf puts the address in a DNS name rather than an IP entry; the expired leaf's
  // validity ended a day ago; the self-signed leaf is signed with its own key.
  const Leaf leaves[] = {
      {&out.ServerPEM, "server.pem", {.CommonName = "localhost", .AltNames = localhost, .Serial = 2}},
      {&out.OtherHostPEM, "other-host.pem",
       {.CommonName = "elsewhere.test", .AltNames = "DNS:elsewhere.test", .Serial = 3}},
      {&out.NamedIPPEM, "named-ip.pem", {.CommonName = "127.0.0.1", .AltNames = "DNS:127.0.0.1", .Serial = 8}},
      {&out.ExpiredPEM, "expired.pem",
       {.CommonName = "localhost", .AltNames = localhost, .Serial = 4, .ValidFrom = -2 * kDay, .ValidTo = -kDay}},
      {&out.RevokedPEM, "revoked.pem", {.CommonName = "localhost", .AltNames = localhost, .Serial = kRevokedSerial}},
      {&out.SelfSignedPEM, "self-signed.pem",
       {.CommonName = "localhost", .AltNames = localhost, .Serial = 6}, /*selfSigned=*/true},
  };
  for (const auto& leaf : leaves) {
    // A fresh key for each leaf, written into the same file after its certificate.
    auto key = newKey();
    if (!key.ok()) return key.error();
    auto cert = leaf.selfSigned ? makeCert(leaf.request, key->get(), nullptr, key->get())
                                : makeCert(leaf.request, key->get(), ca->get(), caKey->get());
    if (!cert.ok()) return cert.error();
    *leaf.path = dir + "/" + leaf.file;
    if (auto st = writePEM(*leaf.path, {cert->get()}, key->get()); !st) return st.error();
  }

  auto clientKey = newKey();
  auto otherKey = newKey();
  // A key of another algorithm than the client certificate's P-256 key.
  auto otherKindKey = newKey("ED25519");
  if (!clientKey.ok()) return clientKey.error();
  if (!otherKey.ok()) return otherKey.error();
  if (!otherKindKey.ok()) return otherKindKey.error();
  auto client = makeCert({.CommonName = "reporter", .AltNames = "", .Serial = 7}, clientKey->get(), ca->get(), caKey->get());
  if (!client.ok()) return client.error();
  out.ClientPEM = dir + "/client.pem";
  out.EncryptedClientPEM = dir + "/client-encrypted.pem";
  out.MismatchedPEM = dir + "/mismatched.pem";
  out.OtherKindKeyPEM = dir + "/other-kind-key.pem";
  if (auto st = writePEM(out.ClientPEM, {client->get()}, clientKey->get()); !st) return st.error();
  if (auto st = writePEM(out.EncryptedClientPEM, {client->get()}, clientKey->get(), out.KeyPassPhrase); !st) {
    return st.error();
  }
  // The client certificate paired with a P-256 key that does not match its public key, then with
  // the ED25519 key.
  if (auto st = writePEM(out.MismatchedPEM, {client->get()}, otherKey->get()); !st) return st.error();
  if (auto st = writePEM(out.OtherKindKeyPEM, {client->get()}, otherKindKey->get()); !st) return st.error();

  out.CRLFile = dir + "/crl.pem";
  if (auto st = writeCRL(out.CRLFile, ca->get(), caKey->get(), kRevokedSerial); !st) return st.error();
  return out;
}

}  // namespace qtools::testing
