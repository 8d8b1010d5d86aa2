// The session provider and the plain connector (see db.h).
#include "common/db/db.h"

#include "common/bsonutil/bsonutil.h"
#include "common/db/kerberos/kerberos.h"
#include "common/db/openssl/openssl.h"
#include "common/log/log.h"
#include "common/util/util.h"

namespace qtools::db {

std::vector<GetConnectorFunc>& ConnectorFactories() {
  static std::vector<GetConnectorFunc> factories;
  return factories;
}

quarnlink::DialInfo dialDescription(const options::ToolOptions& opts, const std::string& password,
                                    std::chrono::nanoseconds timeout) {
  quarnlink::DialInfo info;
  info.Addrs = util::CreateConnectionAddrs(opts.Connection.Host, opts.Connection.Port);
  info.Timeout = timeout;
  info.Direct = opts.Direct;
  info.ReplicaSetName = opts.ReplicaSetName;
  info.Username = opts.Auth.Username;
  info.Password = password;
  info.Source = opts.GetAuthenticationDatabase();
  info.Mechanism = opts.Auth.Mechanism;
  // "no reachable servers" alone does not say what went wrong: the reason of
  // each server (refused, not resolved, a failed TLS handshake) goes to the log.
  info.OnUnreachable = [](const quarnlink::ServerAddr& addr, const Error& reason) {
    log::Logf(1, "Server %s could not be reached: %v", addr.String(), reason);
  };
  return info;
}

Status VanillaDBConnector::Configure(const options::ToolOptions& opts, const std::string& password) {
  dialInfo_ = dialDescription(opts, password, PlainDialTimeout);
  return {};
}

Result<quarnlink::Session> VanillaDBConnector::GetNewSession() { return quarnlink::DialWithInfo(*dialInfo_); }

std::unique_ptr<DBConnector> getConnector(const options::ToolOptions& opts) {
  for (const auto& factory : ConnectorFactories()) {
    if (auto connector = factory(opts)) return connector;
  }
  return std::make_unique<VanillaDBConnector>();
}

std::unique_ptr<DBConnector> getSSLConnector(const options::ToolOptions& opts) {
  if (!opts.SSL.UseSSL) return nullptr;
  return std::make_unique<openssl::SSLDBConnector>();
}

Result<std::unique_ptr<SessionProvider>> NewSessionProvider(const options::ToolOptions& opts,
                                                            const password::Streams& io) {
  // A typed password goes only to the connector: the options are the
  // caller's record and stay as the command line gave them.
  Result<std::string> loginPassword = opts.ShouldAskForPassword() ? password::Prompt(io) : opts.Auth.Password;
  if (!loginPassword) return loginPassword.error();
  auto connector = getConnector(opts);
  if (auto st = connector->Configure(opts, *loginPassword); !st) {
    return Errorf("error configuring the connector: %v", st.error());
  }
  return std::make_unique<SessionProvider>(std::move(connector));
}

Result<quarnlink::Session> SessionProvider::GetSession() {
  std::lock_guard<std::mutex> lock(masterSessionLock_);
  if (!masterSession_) {
    auto session = connector_->GetNewSession();
    if (!session) return Errorf("error connecting to db server: %v", session.error());
    masterSession_.emplace(std::move(session).value());
    refresh();
  }
  return masterSession_->Copy();
}

void SessionProvider::refresh() {
  masterSession_->SetBypassValidation(bypassDocumentValidation_);
  masterSession_->SetMode(readPreference_, true);
  // Only ever removes the time-out: clearing the flag later does not restore it.
  if (flags_ & DisableSocketTimeout) masterSession_->SetSocketTimeout(std::chrono::nanoseconds(0));
  if (tags_) masterSession_->SelectServers({*tags_});
}

void SessionProvider::SetFlags(sessionFlag flags) {
  std::lock_guard<std::mutex> lock(masterSessionLock_);
  flags_ = flags;
  if (masterSession_) refresh();
}

void SessionProvider::SetReadPreference(quarnlink::Mode mode) {
  std::lock_guard<std::mutex> lock(masterSessionLock_);
  readPreference_ = mode;
  if (masterSession_) refresh();
}

void SessionProvider::SetBypassDocumentValidation(bool bypass) {
  std::lock_guard<std::mutex> lock(masterSessionLock_);
  bypassDocumentValidation_ = bypass;
  if (masterSession_) refresh();
}

void SessionProvider::SetTags(std::optional<bson::D> tags) {
  std::lock_guard<std::mutex> lock(masterSessionLock_);
  tags_ = std::move(tags);
  if (masterSession_) refresh();
}

void Init() {
  log::Init();
  options::Init();
  util::Init();
  bsonutil::Init();
  openssl::Init();
  static std::once_flag registered;
  // The GSSAPI factory goes before the TLS one: a GSSAPI login takes the
  // Kerberos connector even with --ssl, and runs over TLS then.
  std::call_once(registered, [] {
    ConnectorFactories().push_back(getGSSAPIConnector);
    ConnectorFactories().push_back(getSSLConnector);
  });
}

}  // namespace qtools::db
