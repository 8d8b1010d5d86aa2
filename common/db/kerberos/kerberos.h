// The Kerberos connector: a GSSAPI login with the process's Kerberos
// credentials. It describes the dial; the driver runs the exchange through
// Cyrus SASL. With --ssl the login and the data go over the TLS connector's
// connections, with its checks. The db start-up registers its factory first.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/db/db.h"
#include "common/db/openssl/openssl.h"

namespace qtools::db::kerberos {

//! The connector's fixed dial time-out.
inline constexpr std::chrono::seconds DialTimeout{3};

//! Dials with mechanism GSSAPI.
class KerberosDBConnector : public DBConnector {
 public:
  /// Fills the dial description: the common fields, the authentication
  /// database as given (no fallback to --db; empty means "$external"), the
  /// GSSAPI service name and host as given, mechanism GSSAPI; with --ssl,
  /// the TLS connector's dial function, after its own set-up, whose error
  /// is returned unchanged.
  Status Configure(const options::ToolOptions& opts, const std::string& password) override;
  /// quarnlink::DialWithInfo with the kept dial description, through the
  /// TLS connector with --ssl.
  Result<quarnlink::Session> GetNewSession() override;

  /// The kept dial description (absent before Configure).
  const std::optional<quarnlink::DialInfo>& dialInfo() const { return dialInfo_; }

 private:
  std::optional<quarnlink::DialInfo> dialInfo_;
  std::unique_ptr<openssl::SSLDBConnector> tls_;  // with --ssl only
};

}  // namespace qtools::db::kerberos

namespace qtools::db {

/// A new Kerberos connector when the mechanism is "GSSAPI" (compared
/// exactly), else none.
std::unique_ptr<DBConnector> getGSSAPIConnector(const options::ToolOptions& opts);

}  // namespace qtools::db
