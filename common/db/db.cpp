// The session provider and the plain connector (see db.h).
#include "common/db/db.h"

#include "common/bsonutil/bsonutil.h"
#include "common/log/log.h"
#include "common/util/util.h"

namespace qtools::db {

std::vector<GetConnectorFunc>& ConnectorFactories() {
  static std::vector<GetConnectorFunc> factories;
  return factories;
}

Status VanillaDBConnector::Configure(const options::ToolOptions& opts, const std::string& password) {
  // Falling back to a plain connection when TLS was asked for would send the
  // credentials and data in the clear.
  if (opts.SSL.UseSSL) return Error("no connector for TLS connections is available");
  quarnlink::DialInfo info;
  info.Addrs = util::CreateConnectionAddrs(opts.Connection.Host, opts.Connection.Port);
  info.Timeout = PlainDialTimeout;
  info.Direct = opts.Direct;
  info.ReplicaSetName = opts.ReplicaSetName;
  info.Username = opts.Auth.Username;
  info.Password = password;
  info.Source = opts.GetAuthenticationDatabase();
  info.Mechanism = opts.Auth.Mechanism;
  dialInfo_ = std::move(info);
  return {};
}

Result<quarnlink::Session> VanillaDBConnector::GetNewSession() { return quarnlink::DialWithInfo(*dialInfo_); }

std::unique_ptr<DBConnector> getConnector(const options::ToolOptions& opts) {
  for (const auto& factory : ConnectorFactories()) {
    if (auto connector = factory(opts)) return connector;
  }
  return std::make_unique<VanillaDBConnector>();
}

Result<std::unique_ptr<SessionProvider>> NewSessionProvider(const options::ToolOptions& opts,
                                                            const password::Streams& io) {
  // A typed password goes only to the connector: the options are the
  // caller's record and stay as the command line gave them.
  const std::string loginPassword = opts.ShouldAskForPassword() ? password::Prompt(io) : opts.Auth.Password;
  auto connector = getConnector(opts);
  if (auto st = connector->Configure(opts, loginPassword); !st) {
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

void SessionProvider::SetTags(std::optional<quarnlink::bson::D> tags) {
  std::lock_guard<std::mutex> lock(masterSessionLock_);
  tags_ = std::move(tags);
  if (masterSession_) refresh();
}

void Init() {
  log::Init();
  options::Init();
  util::Init();
  bsonutil::Init();
}

}  // namespace qtools::db
