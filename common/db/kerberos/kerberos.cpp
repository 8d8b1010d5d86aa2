// The Kerberos connector and its factory (see kerberos.h).
#include "common/db/kerberos/kerberos.h"

namespace qtools::db::kerberos {

Status KerberosDBConnector::Configure(const options::ToolOptions& opts, const std::string& password) {
  quarnlink::DialInfo info = dialDescription(opts, password, DialTimeout);
  // A user who asked for an encrypted connection gets one: the login and
  // the data never go in the clear because the mechanism is GSSAPI.
  if (opts.SSL.UseSSL) {
    tls_ = std::make_unique<openssl::SSLDBConnector>();
    if (auto st = tls_->Configure(opts, password); !st) return st;
    info.DialServer = tls_->dialInfo()->DialServer;
  }
  info.Source = opts.Auth.Source;
  info.Service = opts.Kerberos.Service;
  info.ServiceHost = opts.Kerberos.ServiceHost;
  info.Mechanism = "GSSAPI";
  dialInfo_ = std::move(info);
  return {};
}

Result<quarnlink::Session> KerberosDBConnector::GetNewSession() {
  if (tls_) return tls_->DialOverTLS(*dialInfo_);
  return quarnlink::DialWithInfo(*dialInfo_);
}

}  // namespace qtools::db::kerberos

namespace qtools::db {

std::unique_ptr<DBConnector> getGSSAPIConnector(const options::ToolOptions& opts) {
  if (opts.Auth.Mechanism != "GSSAPI") return nullptr;
  return std::make_unique<kerberos::KerberosDBConnector>();
}

}  // namespace qtools::db
