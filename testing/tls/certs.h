// Test certificates made at test time: a CA, server certificates for the
// cases a TLS client must tell apart, client certificates and a revocation
// list, written as PEM files into a folder. No key is ever checked in.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace qtools::testing {

//! The files of a test PKI and what a test needs to know about them.
struct TestCertificates {
  std::string CAFile;              // the CA's certificate
  std::string ServerPEM;           // localhost and 127.0.0.1, signed by the CA, with its key
  std::string OtherHostPEM;        // elsewhere.test only, signed by the CA, with its key
  std::string NamedIPPEM;          // "127.0.0.1" as a DNS name, no IP address, signed by the CA, with its key
  std::string ExpiredPEM;          // localhost and 127.0.0.1, expired, with its key
  std::string RevokedPEM;          // localhost and 127.0.0.1, revoked by CRLFile, with its key
  std::string SelfSignedPEM;       // localhost and 127.0.0.1, signed by its own key, with that key
  std::string ClientPEM;           // a client certificate with subject ClientSubject, with its key
  std::string EncryptedClientPEM;  // the same certificate, its key encrypted with KeyPassPhrase
  std::string MismatchedPEM;       // the client certificate with another P-256 key than its own
  std::string OtherKindKeyPEM;     // the client certificate with an Ed25519 key, not its own kind
  std::string EncryptedBlockPEM;   // the CA's certificate in a PEM block encrypted with KeyPassPhrase
  std::string CRLFile;             // the CA's revocation list, revoking RevokedPEM
  std::string ClientSubject;       // RFC 2253 form
  std::string KeyPassPhrase;
};

/// Makes a fresh CA and every file of TestCertificates in `dir`.
Result<TestCertificates> MakeTestCertificates(const std::string& dir);

}  // namespace qtools::testing
