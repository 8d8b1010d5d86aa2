// The TLS connector: builds an OpenSSL client context from the "ssl options"
// group and dials every server connection over TLS, checking the server's
// certificate chain and host name unless an allow option says otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/db/db.h"
#include "common/db/openssl/tls.h"

namespace qtools::db::openssl {

//! The TLS connector's dial time-out.
inline constexpr std::chrono::seconds TLSDialTimeout{3};

//! Dial flag: skip the host-name check after the handshake.
inline constexpr int SkipHostCheck = 1;

/// Builds the client context from the options' TLS group: protocol and
/// ciphers, the PEM key file with its pass phrase, the CA file (else the
/// system's trust store), verification and the CRL file. The first failing
/// step's error, "<step>: <cause>".
Result<CtxPtr> setupCtx(const options::ToolOptions& opts);

//! The error of the connector's latest TLS dial, or the alert that ended the
//! first exchange on the connection it opened; shared with the dial function,
//! which the driver calls from several threads at once, and with the
//! connections it opens.
class DialErrorSlot {
 public:
  void Set(std::optional<Error> err);
  std::optional<Error> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

/// The TLS dial function: TCP to `addr`, the TLS handshake with `ctx`, then,
/// unless `flags` has SkipHostCheck, the host name matched against the
/// server's certificate. Records its outcome in `dialError`, and there too
/// an alert that fails the connection's first read: a refusal that a TLS 1.3
/// server sends after the handshake (see TLSConn::OnAlertBeforeData).
Result<std::unique_ptr<quarnlink::Conn>> dialTLS(SSL_CTX* ctx, int flags,
                                                 const std::shared_ptr<DialErrorSlot>& dialError,
                                                 const quarnlink::ServerAddr& addr);

//! The TLS connector.
class SSLDBConnector : public DBConnector {
 public:
  /// Builds the context and the dial description; "openssl configuration:
  /// %v" around the failing set-up step.
  Status Configure(const options::ToolOptions& opts, const std::string& password) override;
  /// Dials over TLS; a failure after a failed TLS dial reads "%v, openssl
  /// error: %v" with the driver's error and that dial's.
  Result<quarnlink::Session> GetNewSession() override;
  /// Dials as GetNewSession does with `info`, a dial description holding
  /// this connector's dial function (its own with other login fields: the
  /// Kerberos connector's over TLS).
  Result<quarnlink::Session> DialOverTLS(const quarnlink::DialInfo& info);

  /// The kept dial description (absent before Configure).
  const std::optional<quarnlink::DialInfo>& dialInfo() const { return dialInfo_; }
  /// The dial flags chosen by Configure.
  int dialFlags() const { return dialFlags_; }

 private:
  std::optional<quarnlink::DialInfo> dialInfo_;
  // Shared with the dial function, which the driver may still hold after
  // the connector is gone.
  std::shared_ptr<DialErrorSlot> dialError_ = std::make_shared<DialErrorSlot>();
  std::shared_ptr<SSL_CTX> ctx_;
  int dialFlags_ = 0;
};

}  // namespace qtools::db::openssl
