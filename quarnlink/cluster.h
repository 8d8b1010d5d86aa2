// The driver's inner layer: a connection after its handshake (Socket), the
// deployment as the driver sees it (Cluster: known servers, idle connections,
// server discovery and selection), and the reading of command replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "quarnlink/auth.h"
#include "quarnlink/bson.h"
#include "quarnlink/conn.h"
#include "quarnlink/quarnlink.h"
#include "quarnlink/wire.h"

namespace quarnlink::detail {

//! What a server's handshake told about it.
struct ServerDesc {
  ServerAddr Addr;
  bool IsMaster = false;
  bool Secondary = false;
  bool Router = false;
  std::string SetName;
  bson::D Tags;
  int32_t MaxWireVersion = 0;
  int32_t MaxMessageSize = wire::kDefaultMaxMessageSize;
  std::vector<std::string> SaslMechanisms;
  std::vector<std::string> Peers;  // members named in hosts, passives and primary
};

//! The longest pause inside one reply. Before a reply's first byte only the
//! socket time-out (if any) bounds the wait, since a server may work long on
//! a command; once the reply has begun, the rest must keep coming.
inline constexpr std::chrono::seconds kReplyGapTimeout{30};

//! One connection to one server. A transport or protocol failure closes it.
class Socket {
 public:
  /// A socket on `conn`; a pause longer than `replyGap` inside a reply fails it.
  Socket(std::unique_ptr<Conn> conn, ServerAddr addr, std::chrono::nanoseconds replyGap = kReplyGapTimeout);

  /// Sends the handshake and keeps the server's description; asks for the
  /// mechanisms of `saslUser` ("<source>.<user>") when it is not empty.
  qtools::Status Handshake(const std::string& saslUser, Deadline deadline);
  /// Runs a command and returns its reply; a refusal by the server gives its
  /// message and stores its code in `*code`.
  qtools::Result<bson::D> Command(const std::string& db, const bson::D& command, Deadline deadline,
                                  bool secondaryOk = false, int32_t* code = nullptr);
  /// Sends a command without waiting for its reply; returns its request id.
  /// Nothing else may be sent on the socket until Receive has read the reply.
  qtools::Result<int32_t> Send(const std::string& db, const bson::D& command, Deadline deadline,
                               bool secondaryOk = false);
  /// Reads the reply to the request `id` into `message`, whose storage is
  /// reused, and returns its body read in place there; a refusal by the
  /// server gives its message and stores its code in `*code`.
  qtools::Result<bson::DocView> Receive(int32_t id, Deadline deadline, std::string& message,
                                        int32_t* code = nullptr);

  const ServerDesc& Desc() const { return desc_; }
  /// Whether the connection has failed and was closed.
  bool Broken() const { return !conn_; }
  /// Whether it failed in the transport (unreachable, closed, timed out)
  /// rather than by a refusal or a protocol violation.
  bool TransportFailed() const { return transportFailed_; }

  bool LoggedIn = false;

 private:
  template <typename Doc>
  qtools::Result<Doc> replyBody(std::string_view message, bool asMsg);
  qtools::Result<bson::D> roundTrip(const std::string& db, const bson::D& command, Deadline deadline,
                                    bool secondaryOk, bool asMsg);
  qtools::Result<int32_t> send(const std::string& db, const bson::D& command, Deadline deadline, bool secondaryOk,
                               bool asMsg);
  qtools::Status receiveMessage(int32_t id, Deadline deadline, std::string& message);
  qtools::Status readAtLeast(size_t want, Deadline deadline, std::string& out);
  bool speaksMsg() const { return desc_.MaxWireVersion >= 6; }
  qtools::Error fail(qtools::Error err, bool transport);

  std::unique_ptr<Conn> conn_;
  // Bytes read beyond the last message: the start of the next one.
  std::string ahead_;
  std::chrono::nanoseconds replyGap_;
  ServerDesc desc_;
  bool transportFailed_ = false;
};

//! What a session asks of the server it uses.
struct Selection {
  Mode ReadMode = Mode::Primary;
  std::vector<bson::D> TagSets;
};

struct ProbeGroup;

//! A dialed deployment: shared by every session copy made from one dial.
class Cluster {
 public:
  /// Finds a usable server for the primary mode and logs in on it.
  static qtools::Result<std::shared_ptr<Cluster>> Dial(const DialInfo& info);
  /// Waits for the probes of earlier discoveries that are still running.
  ~Cluster();

  /// A logged-in socket on a server that fits `sel`: `*server` when it still
  /// fits, else the best known one, else one found anew; `*server` is set
  /// to the server used.
  qtools::Result<std::unique_ptr<Socket>> Acquire(const Selection& sel, ServerAddr* server);
  /// A logged-in socket on the server `addr` (a cursor's next batch).
  qtools::Result<std::unique_ptr<Socket>> AcquireOn(const ServerAddr& addr);
  /// Returns a socket to the idle pool of its server; a broken one is dropped.
  void Release(std::unique_ptr<Socket> socket);

  /// The dial time-out, which also bounds opening a new connection.
  std::chrono::nanoseconds DialTimeout() const { return info_.Timeout; }

 private:
  Cluster(DialInfo info, std::optional<Credential> cred);

  qtools::Result<std::unique_ptr<Socket>> discover(const Selection& sel, Deadline deadline);
  qtools::Result<std::unique_ptr<Socket>> connect(const ServerAddr& addr, Deadline deadline);
  qtools::Status login(Socket& socket);
  std::optional<ServerAddr> pick(const Selection& sel, const ServerAddr& preferred);
  bool fits(const ServerDesc& desc, const Selection& sel) const;
  void forget(const ServerAddr& addr);
  // Keeps the probes of a finished discovery until they have all returned,
  // and joins those of earlier ones that have.
  void keepUntilEnded(std::unique_ptr<ProbeGroup> group);

  const DialInfo info_;
  const std::optional<Credential> cred_;
  std::mutex mu_;
  std::map<std::string, ServerDesc> servers_;                       // by address, as last seen
  std::map<std::string, std::vector<std::unique_ptr<Socket>>> idle_;  // by address
  // Probes that a discovery stopped waiting for, joined once they end.
  std::vector<std::unique_ptr<ProbeGroup>> lingering_;
};

/// Whether a reply's "ok" is 1 (as a double, int32, int64 or boolean).
bool IsOk(const bson::D& reply);
bool IsOk(const bson::DocView& reply);
/// The integer value of a number field (int32, int64 or integral double).
std::optional<int64_t> IntOf(const bson::Value* v);
/// The error of a failed reply: its "errmsg" (or "$err"), with "code" stored in `*code`.
qtools::Error ReplyError(const bson::D& reply, int32_t* code);

}  // namespace quarnlink::detail
