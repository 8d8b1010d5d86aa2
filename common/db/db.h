// The session provider: the one place through which a tool reaches the
// server. It chooses a connector from the tool options, prompts for a
// missing password, dials one master session on the first request and hands
// out copies of it. The tool options are only read: a typed password goes
// to the connector's dial description, never back into the options. Its
// command helpers (commands.h, commands.cpp) each do one piece of server
// work on a copy of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/db/commands.h"
#include "common/errors/errors.h"
#include "common/options/options.h"
#include "common/password/password.h"
#include "quarnlink/quarnlink.h"

namespace qtools::db {

//! Session flags; only the bit below has a meaning.
using sessionFlag = uint32_t;
//! The master session gets no socket time-out.
inline constexpr sessionFlag DisableSocketTimeout = 4;

//! The plain connector's dial time-out.
inline constexpr std::chrono::seconds PlainDialTimeout{3};

//! A way of connecting.
class DBConnector {
 public:
  virtual ~DBConnector() = default;
  /// Prepares the dial parameters from the tool options and the password to
  /// log in with (--password, or the one typed at the prompt); contacts no server.
  virtual Status Configure(const options::ToolOptions& opts, const std::string& password) = 0;
  /// Dials with the prepared parameters and returns a new master session.
  virtual Result<quarnlink::Session> GetNewSession() = 0;
};

//! A connector factory: a new, unconfigured connector, or none when it does not apply.
using GetConnectorFunc = std::function<std::unique_ptr<DBConnector>(const options::ToolOptions&)>;

/// The process-wide list of connector factories, asked in order; while it is
/// empty every provider uses the plain connector.
std::vector<GetConnectorFunc>& ConnectorFactories();

/// The dial description's fields that every connector fills alike: seeds,
/// `timeout`, direct mode, set name, user, `password`, authentication
/// database and mechanism, and the level-1 log line of each server that
/// could not be reached.
quarnlink::DialInfo dialDescription(const options::ToolOptions& opts, const std::string& password,
                                    std::chrono::nanoseconds timeout);

//! The plain connector: TCP, the driver's own dialing.
class VanillaDBConnector : public DBConnector {
 public:
  /// Fills the dial description from the options and the password.
  Status Configure(const options::ToolOptions& opts, const std::string& password) override;
  /// quarnlink::DialWithInfo with the kept dial description.
  Result<quarnlink::Session> GetNewSession() override;

  /// The kept dial description (absent before Configure).
  const std::optional<quarnlink::DialInfo>& dialInfo() const { return dialInfo_; }

 private:
  std::optional<quarnlink::DialInfo> dialInfo_;
};

/// The connector for the options: the first one a factory gives, else the plain one.
std::unique_ptr<DBConnector> getConnector(const options::ToolOptions& opts);

/// The TLS connector's factory: a new one when --ssl is given.
std::unique_ptr<DBConnector> getSSLConnector(const options::ToolOptions& opts);

class SessionProvider {
 public:
  explicit SessionProvider(std::unique_ptr<DBConnector> connector) : connector_(std::move(connector)) {}

  /// A copy of the master session, dialing it on the first request; the
  /// caller owns the copy.
  Result<quarnlink::Session> GetSession();
  void SetFlags(sessionFlag flags);
  void SetReadPreference(quarnlink::Mode mode);
  void SetBypassDocumentValidation(bool bypass);
  void SetTags(std::optional<bson::D> tags);

  // Session command helpers (commands.cpp). Each works on its own copy of
  // the master session, closed on every way out; when the copy cannot be
  // taken, GetSession's error is returned unchanged, and so is the driver's
  // error of a failed call. An empty database name is the driver's default.

  /// Deletes every document of the collection that matches `selector`.
  Status Remove(const std::string& database, const std::string& collection, const bson::D& selector);
  /// Runs `command` (a document, or a name meaning {name: 1}) on the database; its reply goes to `result`.
  Status Run(const bson::Value& command, bson::D* result, const std::string& database);
  /// The server's database names, listed without a socket time-out.
  Result<std::vector<std::string>> DatabaseNames();
  /// The database's collection names, listed without a socket time-out.
  Result<std::vector<std::string>> CollectionNames(const std::string& database);
  /// The kind of server, from its isMaster reply; an error stands for NodeType::Unknown.
  Result<NodeType> GetNodeType();
  /// Whether the server is a replica-set member.
  Result<bool> IsReplicaSet();
  /// Whether the server is a query router.
  Result<bool> IsQuarns();
  /// Whether the server can open a repair cursor on the collection; an error names what the
  /// server lacks, or why it could not be asked.
  Result<bool> SupportsRepairCursor(const std::string& database, const std::string& collection);
  /// Whether the server takes write commands: isMaster's maxWireVersion is at least 2.
  Result<bool> SupportsWriteCommands();
  /// Decodes into `result` the first document that matches `query`, ordered by the `sort` keys
  /// in turn, after skipping `skip`, read with `flags` (see ApplyFlags); "not found" when none is left.
  Status FindOne(const std::string& database, const std::string& collection, int64_t skip,
                 const bson::D& query, const std::vector<std::string>& sort, bson::D* result,
                 QueryFlags flags);

  /// The connector in use.
  const DBConnector& connector() const { return *connector_; }

 private:
  // Applies the settings to the master session; the lock is held.
  void refresh();

  std::unique_ptr<DBConnector> connector_;
  std::mutex masterSessionLock_;
  std::optional<quarnlink::Session> masterSession_;
  bool bypassDocumentValidation_ = false;
  sessionFlag flags_ = 0;
  quarnlink::Mode readPreference_ = quarnlink::Mode::Primary;
  std::optional<bson::D> tags_;
};

/// Creates a provider: prompts for the password on `io` when the options ask
/// for one, chooses the connector and configures it with the options and the
/// password; a password that cannot be read is the prompt's error. Contacts
/// no server.
Result<std::unique_ptr<SessionProvider>> NewSessionProvider(const options::ToolOptions& opts,
                                                            const password::Streams& io = {});

/// Start-up of the component and of those it uses (OpenSSL among them),
/// then the registration of the connector factories; once per process,
/// later calls do nothing more.
void Init();

}  // namespace qtools::db
