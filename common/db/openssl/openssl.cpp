// The TLS connector (see openssl.h): the client context's set-up step by
// step, each failing step reported under its own name, and the dial
// function that the driver calls for every server connection.
#include "common/db/openssl/openssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace qtools::db::openssl {

namespace {

constexpr const char* kCipherList = "HIGH:!EXPORT:!aNULL@STRENGTH";

//! The key file's pass phrase, and whether reading the file asked for one.
struct PassPhrase {
  const std::string& Text;  // empty when none was given
  bool Asked = false;
};

// Answers with the pass phrase of the PassPhrase that `userdata` points to,
// and notes that one was asked for. Without one it refuses to answer (an
// empty answer would be tried as a pass phrase, whose wrong key now and then
// decrypts to garbage), so an encrypted block fails to load, the same way
// every time, instead of OpenSSL asking on the terminal.
int answerPassPhrase(char* buf, int size, int /*rwflag*/, void* userdata) {
  if (userdata == nullptr) return -1;
  auto& phrase = *static_cast<PassPhrase*>(userdata);
  phrase.Asked = true;
  if (phrase.Text.empty() || phrase.Text.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, phrase.Text.data(), phrase.Text.size());
  return static_cast<int>(phrase.Text.size());
}

// "<step>: SSL errors: ..." for an OpenSSL call that failed.
Error stepFailed(const char* step) { return Errorf("%s: %v", step, SSLErrors()); }

// "<step>: SSL errors: ... (<option> "<file>")" for a step that failed on the
// file that `option` names, so that the user sees which file it was.
Error fileStepFailed(const char* step, const char* option, const std::string& file) {
  return Errorf("%s: %v (%s %q)", step, SSLErrors(), option, file);
}

// Steps 4 to 6: the client's certificate chain and its private key. The pass
// phrase callback is in place for every read of the file: OpenSSL's own
// would ask on the terminal for an encrypted block.
Status loadKeyFile(SSL_CTX* ctx, const options::SSL& ssl) {
  const std::string& file = ssl.SSLPEMKeyFile;
  constexpr const char* option = "--sslPEMKeyFile";
  PassPhrase phrase{ssl.SSLPEMKeyPassword};
  SSL_CTX_set_default_passwd_cb(ctx, answerPassPhrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &phrase);
  const bool chained = SSL_CTX_use_certificate_chain_file(ctx, file.c_str()) == 1;
  const bool loaded = chained && SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) == 1;
  // The pass phrase lives on this stack: the context keeps no pointer to it.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (!chained) return fileStepFailed("UseCertificateChainFile", option, file);
  if (!loaded && phrase.Asked && phrase.Text.empty()) {
    return Errorf("UsePrivateKeyFile: %v; the key in %q is encrypted: give its pass phrase with --sslPEMKeyPassword",
                  SSLErrors(), file);
  }
  if (!loaded) return fileStepFailed("UsePrivateKeyFile", option, file);
  if (SSL_CTX_check_private_key(ctx) != 1) return fileStepFailed("CheckPrivateKey", option, file);
  return {};
}

struct BIOFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct NamesFree {
  void operator()(STACK_OF(X509_NAME) * names) const { sk_X509_NAME_pop_free(names, X509_NAME_free); }
};

// The subjects of the certificates in `file`, none when it holds none, read
// as SSL_load_client_CA_file reads them but with the pass phrase callback
// that answers nothing: the library's reader asks on the terminal for an
// encrypted block.
STACK_OF(X509_NAME) * loadCANames(const std::string& file) {
  std::unique_ptr<BIO, BIOFree> in(BIO_new_file(file.c_str(), "r"));
  std::unique_ptr<STACK_OF(X509_NAME), NamesFree> names(sk_X509_NAME_new_null());
  if (!in || !names) return nullptr;
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, answerPassPhrase, nullptr)}) {
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert.get()));
    if (name == nullptr || sk_X509_NAME_push(names.get(), name) == 0) {
      X509_NAME_free(name);
      return nullptr;
    }
  }
  if (sk_X509_NAME_num(names.get()) == 0) return nullptr;
  ERR_clear_error();  // the end of the file, reported as a missing block
  return names.release();
}

// Steps 9 to 12: whom the client trusts and whether it checks the server.
// Without a CA file the system's trust store verifies the server: accepting
// any certificate would hand passwords and data to whoever answers.
Status setUpVerification(SSL_CTX* ctx, const options::SSL& ssl) {
  constexpr const char* option = "--sslCAFile";
  if (!ssl.SSLCAFile.empty()) {
    STACK_OF(X509_NAME)* names = loadCANames(ssl.SSLCAFile);
    if (names == nullptr) return fileStepFailed("LoadClientCAFile", option, ssl.SSLCAFile);
    SSL_CTX_set_client_CA_list(ctx, names);
    if (SSL_CTX_load_verify_locations(ctx, ssl.SSLCAFile.c_str(), nullptr) != 1) {
      return fileStepFailed("LoadVerifyLocations", option, ssl.SSLCAFile);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return stepFailed("SetDefaultVerifyPaths");
  }
  SSL_CTX_set_verify(ctx, ssl.SSLAllowInvalidCert ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return {};
}

// Steps 13 to 15: the revocation list checked against the server's certificate.
Status loadCRLFile(SSL_CTX* ctx, const options::SSL& ssl) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  ERR_clear_error();
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (lookup == nullptr) return stepFailed("AddLookup(X509LookupFile())");
  // A list that cannot be loaded fails the set-up: going on without it
  // would accept the certificates it revokes.
  if (X509_load_crl_file(lookup, ssl.SSLCRLFile.c_str(), X509_FILETYPE_PEM) <= 0) {
    return fileStepFailed("LoadCRLFile", "--sslCRLFile", ssl.SSLCRLFile);
  }
  return {};
}

// Matches the host part of the server's address against its certificate: an
// IP literal against the certificate's IP addresses, a name against its names.
Status checkHost(const TLSConn& conn, const std::string& host) {
  const X509Ptr cert = conn.PeerCertificate();
  if (!cert) return Errorf("no peer certificate found");
  const bool matched = quarnlink::IsIPLiteral(host)
                           ? X509_check_ip_asc(cert.get(), host.c_str(), 0) == 1
                           : X509_check_host(cert.get(), host.data(), host.size(), 0, nullptr) == 1;
  if (matched) return {};
  return Errorf("Host validation error: the server's certificate does not name %s "
                "(--sslAllowInvalidHostnames accepts it)",
                host);
}

// Whether a refused chain leads to no CA that the client trusts, as with a
// private CA or a self-signed certificate.
bool issuerUnknown(long refusal) {
  switch (refusal) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

// The handshake's failure with the verification's reason and the options
// that accept the certificate: for an unknown issuer first the CA file, which
// trusts that CA alone, then the option that drops every check.
Error certificateRefused(const Error& handshake, long refusal) {
  const char* trustTheCA = issuerUnknown(refusal) ? "--sslCAFile with the certificate of its CA trusts it; " : "";
  return Errorf("%v; the server's certificate was refused: %s (%s--sslAllowInvalidCertificates accepts it)", handshake,
                X509_verify_cert_error_string(refusal), trustTheCA);
}

Result<std::unique_ptr<TLSConn>> dialAndCheck(SSL_CTX* ctx, int flags, const quarnlink::ServerAddr& addr) {
  auto hostPort = quarnlink::SplitHostPort(addr.String());
  if (!hostPort.ok()) return hostPort.error();
  // One bound for connecting and the handshake: a server that accepts but
  // never answers must not hold the driver beyond its dial time-out.
  const auto deadline = quarnlink::DeadlineAfter(TLSDialTimeout);
  auto tcp = quarnlink::DialTCP(addr, deadline);
  if (!tcp.ok()) return tcp.error();
  auto tls = TLSConn::New(ctx, std::move(*tcp));
  if (!tls.ok()) return tls.error();
  if (auto st = (*tls)->Handshake(deadline); !st) {
    const long refusal = (*tls)->CertificateRefusal();
    if (refusal == X509_V_OK) return st.error();
    return certificateRefused(st.error(), refusal);
  }
  if (!(flags & SkipHostCheck)) {
    if (auto st = checkHost(**tls, hostPort->first); !st) {
      (*tls)->Close();
      return st.error();
    }
  }
  return tls;
}

}  // namespace

Result<CtxPtr> setupCtx(const options::ToolOptions& opts) {
  const options::SSL& ssl = opts.SSL;
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Errorf("failure creating new openssl context with NewCtxWithVersion(AnyVersion): %v", SSLErrors());
  // Every compatibility workaround; SSLv2 is never offered.
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_NO_SSLv2);
  // The set-up goes on whatever the cipher list call reports.
  SSL_CTX_set_cipher_list(ctx.get(), kCipherList);
  ERR_clear_error();
  if (!ssl.SSLPEMKeyFile.empty()) {
    if (auto st = loadKeyFile(ctx.get(), ssl); !st) return st.error();
  }
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (auto st = setUpVerification(ctx.get(), ssl); !st) return st.error();
  if (!ssl.SSLCRLFile.empty()) {
    if (auto st = loadCRLFile(ctx.get(), ssl); !st) return st.error();
  }
  return ctx;
}

void DialErrorSlot::Set(std::optional<Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  err_ = std::move(err);
}

std::optional<Error> DialErrorSlot::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Result<std::unique_ptr<quarnlink::Conn>> dialTLS(SSL_CTX* ctx, int flags,
                                                 const std::shared_ptr<DialErrorSlot>& dialError,
                                                 const quarnlink::ServerAddr& addr) {
  auto conn = dialAndCheck(ctx, flags, addr);
  if (!conn.ok()) {
    dialError->Set(conn.error());
    return conn.error();
  }
  dialError->Set(std::nullopt);
  (*conn)->OnAlertBeforeData([dialError](const Error& alert) { dialError->Set(alert); });
  return std::unique_ptr<quarnlink::Conn>(std::move(*conn));
}

Status SSLDBConnector::Configure(const options::ToolOptions& opts, const std::string& password) {
  auto ctx = setupCtx(opts);
  if (!ctx.ok()) return Errorf("openssl configuration: %v", ctx.error());
  ctx_ = std::shared_ptr<SSL_CTX>(std::move(*ctx));
  // The host name is checked unless an allow option drops the check.
  dialFlags_ = opts.SSL.SSLAllowInvalidCert || opts.SSL.SSLAllowInvalidHost ? SkipHostCheck : 0;
  quarnlink::DialInfo info = dialDescription(opts, password, TLSDialTimeout);
  info.DialServer = [ctx = ctx_, flags = dialFlags_, slot = dialError_](const quarnlink::ServerAddr& addr) {
    return dialTLS(ctx.get(), flags, slot, addr);
  };
  dialInfo_ = std::move(info);
  return {};
}

Result<quarnlink::Session> SSLDBConnector::GetNewSession() { return DialOverTLS(*dialInfo_); }

Result<quarnlink::Session> SSLDBConnector::DialOverTLS(const quarnlink::DialInfo& info) {
  auto session = quarnlink::DialWithInfo(info);
  if (session.ok()) return session;
  if (auto dialErr = dialError_->Get()) return Errorf("%v, openssl error: %v", session.error(), *dialErr);
  return session.error();
}

}  // namespace qtools::db::openssl
