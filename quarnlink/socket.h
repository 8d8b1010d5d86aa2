// One framed connection to one server: the handshake that describes the
// server, commands sent and their replies read whole, and the reply gap that
// bounds a pause inside a reply. The cluster (cluster.h) opens and pools
// these; the session, cursor and login code run their commands on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "quarnlink/bson.h"
#include "quarnlink/conn.h"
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
  /// Whether the connection has failed and was closed, or was shut down.
  bool Broken() const { return !conn_ || shutDown_; }
  /// Whether it failed in the transport (unreachable, closed, timed out)
  /// rather than by a refusal or a protocol violation.
  bool TransportFailed() const { return transportFailed_; }

  /// Ends the connection's traffic from another thread (Conn::Shutdown):
  /// a read or write waiting on it fails at once, and the socket is broken.
  void Shutdown();

  bool LoggedIn = false;

 private:
  qtools::Result<bson::D> roundTrip(const std::string& db, const bson::D& command, Deadline deadline,
                                    bool secondaryOk, bool asMsg);
  qtools::Result<int32_t> send(const std::string& db, const bson::D& command, Deadline deadline, bool secondaryOk,
                               bool asMsg);
  qtools::Status receiveMessage(int32_t id, Deadline deadline, std::string& message);
  qtools::Status readAtLeast(size_t want, Deadline deadline, std::string& out);
  bool speaksMsg() const { return desc_.MaxWireVersion >= 6; }
  qtools::Error fail(qtools::Error err, bool transport);

  std::unique_ptr<Conn> conn_;  // reset by its owner under connMu_, which Shutdown takes
  std::mutex connMu_;
  std::atomic<bool> shutDown_{false};
  // Bytes read beyond the last message: the start of the next one.
  std::string ahead_;
  std::chrono::nanoseconds replyGap_;
  ServerDesc desc_;
  bool transportFailed_ = false;
};

}  // namespace quarnlink::detail
