// The thin binding over OpenSSL that the TLS connector and the stand-in
// server share: start-up of the library, OpenSSL's error queue as one error,
// owning handles, and a TLS client stream over any driver connection.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "quarnlink/conn.h"

namespace qtools::db::openssl {

/// Initialises OpenSSL once per process: configuration, built-in engines,
/// error strings, the library and its algorithms. Safe to call again.
void Init();

/// Takes OpenSSL's error queue of this thread as one error: "SSL errors: %s"
/// with the queue's texts one per line. The queue is empty afterwards.
Error SSLErrors();

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
//! An owned OpenSSL context.
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;
//! An owned certificate.
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

/// The subject of a certificate in RFC 2253 form ("CN=reporter,O=Quarn Test").
std::string SubjectOf(X509* cert);

//! A TLS client connection over a driver connection: the TLS records travel
//! through memory buffers, so every read and write keeps the inner
//! connection's deadlines.
class TLSConn : public quarnlink::Conn {
 public:
  /// A client connection with `ctx` over `inner`, before its handshake.
  static Result<std::unique_ptr<TLSConn>> New(SSL_CTX* ctx, std::unique_ptr<quarnlink::Conn> inner);
  /// Runs the client handshake; no server name is sent. On failure the
  /// connection is closed.
  Status Handshake(quarnlink::Deadline deadline);
  /// Why the server's certificate was refused in a failed handshake, as the
  /// verification's code (X509_V_ERR_...); X509_V_OK when it was not refused.
  long CertificateRefusal() const;
  /// Has `report` told of a read that fails on an alert from the server
  /// before any application data has arrived. Under TLS 1.3 a server that
  /// refuses the client's certificate sends its alert after the client's
  /// handshake has ended, so the refusal comes as the answer to the first
  /// request.
  void OnAlertBeforeData(std::function<void(const Error&)> report);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  Result<size_t> Read(char* buf, size_t n, quarnlink::Deadline deadline) override;
  Status Write(std::string_view data, quarnlink::Deadline deadline) override;
  void Close() override;
  /// Shuts the inner connection down; the TLS state is left to the owner.
  void Shutdown() override;

  /// The server's certificate, or none when it sent none.
  X509Ptr PeerCertificate() const;

 private:
  TLSConn(SSL* ssl, std::unique_ptr<quarnlink::Conn> inner);

  // Sends what OpenSSL has written into the outgoing buffer.
  Status flush(quarnlink::Deadline deadline);
  // Moves bytes from the connection into the incoming buffer; false when
  // the peer closed the connection.
  Result<bool> fill(quarnlink::Deadline deadline);
  // Runs `step` (a handshake, read or write call) until it no longer waits
  // for the network; returns its result, or the error that stopped it.
  template <typename Step>
  Result<int> drive(Step step, quarnlink::Deadline deadline);
  // Tells the reporter of an early alert of the failed read `err`, when it
  // was one.
  void reportAlertBeforeData(const Error& err);

  SSL* ssl_;
  BIO* toNetwork_;  // owned by ssl_
  BIO* fromNetwork_;  // owned by ssl_
  std::unique_ptr<quarnlink::Conn> inner_;
  bool peerClosed_ = false;
  bool dataArrived_ = false;
  std::function<void(const Error&)> alertBeforeData_;
};

}  // namespace qtools::db::openssl
