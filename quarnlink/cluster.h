// The deployment as the driver sees it: the servers it knows and how each
// described itself, their idle connections (sockets, socket.h), the
// discovery that probes seeds and the members they name, and the selection
// of a server for a session's read mode and tags. Sessions and cursors
// borrow their sockets from here and give them back, each recording those it
// holds so that another thread can interrupt it (SocketsInUse).
#pragma once

#include <chrono>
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
#include "quarnlink/socket.h"

namespace quarnlink::detail {

//! What a session asks of the server it uses.
struct Selection {
  Mode ReadMode = Mode::Primary;
  std::vector<bson::D> TagSets;
};

//! The sockets that one session's operations hold at a moment, so that
//! another thread can end their waits: Interrupt shuts each one down (a read
//! blocked on it fails at once) and refuses every socket asked for later.
//! The threads that hold the sockets still close and release them.
class SocketsInUse {
 public:
  /// Records `sock` as held; false, recording nothing, once interrupted.
  bool Hold(Socket& sock);
  /// Forgets `sock`; its holder calls this before giving it up.
  void Drop(Socket& sock);
  /// Shuts down every socket held and refuses later ones.
  void Interrupt();
  /// Whether Interrupt has run.
  bool Interrupted() const;

 private:
  mutable std::mutex mu_;
  std::vector<Socket*> held_;
  bool interrupted_ = false;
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
  /// to the server used. The socket is held in `inUse`; none is lent once
  /// that has been interrupted.
  qtools::Result<std::unique_ptr<Socket>> Acquire(const Selection& sel, ServerAddr* server, SocketsInUse& inUse);
  /// A logged-in socket on the server `addr` (a cursor's next batch), held
  /// in `inUse` as Acquire's.
  qtools::Result<std::unique_ptr<Socket>> AcquireOn(const ServerAddr& addr, SocketsInUse& inUse);
  /// Drops a socket from `inUse` and returns it to the idle pool of its
  /// server; a broken one is dropped.
  void Release(std::unique_ptr<Socket> socket, SocketsInUse& inUse);

  /// The dial time-out, which also bounds opening a new connection.
  std::chrono::nanoseconds DialTimeout() const { return info_.Timeout; }

 private:
  Cluster(DialInfo info, std::optional<Credential> cred);

  qtools::Result<std::unique_ptr<Socket>> acquire(const Selection& sel, ServerAddr* server);
  qtools::Result<std::unique_ptr<Socket>> acquireOn(const ServerAddr& addr);
  // Records an acquired socket in `inUse`; one it refuses goes back to the pool.
  qtools::Result<std::unique_ptr<Socket>> holdIn(qtools::Result<std::unique_ptr<Socket>> sock, SocketsInUse& inUse);
  void release(std::unique_ptr<Socket> socket);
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

}  // namespace quarnlink::detail
