// Server discovery, selection and the idle pool (see cluster.h).
//
// Discovery probes every candidate address on its own thread, so a silent
// member cannot hold up the others: each probe retries an unreachable server
// until the deadline and reports once. The thread that waits takes the first
// server that fits and stops waiting; probes still running then finish,
// bounded by the same deadline, and their results are dropped. The cluster
// keeps those probes and joins them, at its next discovery once they have
// ended or at the latest when it is destroyed, so that no probe outlives
// the dial function it calls.
#include "quarnlink/cluster.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

namespace quarnlink::detail {

using bson::D;
using bson::Value;
using qtools::Error;
using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace {

// The preference of a server for a read mode: lower is better, none when
// the server does not serve the mode.
std::optional<int> rank(const ServerDesc& d, Mode mode) {
  const bool primary = d.IsMaster || d.Router;
  const bool secondary = d.Secondary || d.Router;
  switch (mode) {
    case Mode::Primary: return primary ? std::optional<int>(0) : std::nullopt;
    case Mode::Secondary: return secondary ? std::optional<int>(0) : std::nullopt;
    case Mode::PrimaryPreferred:
      if (primary) return 0;
      return d.Secondary ? std::optional<int>(1) : std::nullopt;
    case Mode::SecondaryPreferred:
      if (secondary) return 0;
      return d.IsMaster ? std::optional<int>(1) : std::nullopt;
    case Mode::Nearest: return primary || secondary ? std::optional<int>(0) : std::nullopt;
  }
  return std::nullopt;
}

Error interrupted() { return Errorf("the session was interrupted"); }

bool holdsTags(const D& tags, const D& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const bson::DocElem& pair) {
    const Value* have = bson::Lookup(tags, pair.Name);
    return have && *have == pair.Val;
  });
}

// ---- discovery ----

//! The outcome of probing one address.
struct Probe {
  ServerAddr Addr;
  std::unique_ptr<Socket> Sock;  // after a good handshake
  std::optional<Error> Refusal;  // a definitive refusal (protocol, wire version)
};

}  // namespace

//! The probe threads of one discovery and where they leave their outcomes
//! for the waiting thread. Destroying it joins the threads.
struct ProbeGroup {
  ~ProbeGroup() {
    for (auto& t : Threads) t.join();
  }

  // Whether every probe has returned; its thread then ends at once.
  bool Ended() {
    std::lock_guard<std::mutex> lock(Mu);
    return Returned == Threads.size();
  }

  // Drops the outcomes not taken and wakes the probes that wait to retry,
  // which then return without reporting.
  void Abandon() {
    std::lock_guard<std::mutex> lock(Mu);
    Abandoned = true;
    Done.clear();
    Cv.notify_all();
  }

  std::vector<std::thread> Threads;  // started and joined by the discovering thread or the cluster
  std::mutex Mu;                     // guards the members below
  std::condition_variable Cv;        // an outcome arrived, or the group was abandoned
  std::deque<Probe> Done;
  size_t Returned = 0;
  bool Abandoned = false;
  std::map<std::string, Error> Failures;  // by address: why its latest telling attempt failed
};

namespace {

// Connects to `addr` and shakes hands, retrying an unreachable server until
// the deadline; nothing when the group is abandoned first.
std::optional<Probe> probeAddress(ProbeGroup& group, const DialServerFunc& dial, const ServerAddr& addr,
                                  const std::string& saslUser, Deadline deadline) {
  Probe outcome{addr, nullptr, std::nullopt};
  auto backoff = std::chrono::milliseconds(10);
  auto passed = [deadline] { return deadline != kNoDeadline && Clock::now() >= deadline; };
  for (;;) {
    std::optional<Error> failure;
    auto conn = dial ? dial(addr) : DialTCP(addr, deadline);
    if (!conn.ok()) {
      failure = conn.error();
    } else {
      auto sock = std::make_unique<Socket>(std::move(*conn), addr);
      auto st = sock->Handshake(saslUser, deadline);
      if (st.ok()) {
        outcome.Sock = std::move(sock);
        return outcome;
      }
      if (!sock->TransportFailed()) {
        outcome.Refusal = st.error();
        return outcome;
      }
      failure = st.error();
    }
    // Keep trying until the deadline: a server may come up meanwhile. No
    // attempt begins at the deadline, where it could only time out and hide
    // the reason the server was unreachable.
    const bool late = passed();
    const auto now = Clock::now();
    std::unique_lock<std::mutex> lock(group.Mu);
    // An attempt that ran into the deadline tells only that time ran out;
    // an earlier attempt's reason (a refusal, a TLS alert) says more.
    if (!late || !group.Failures.contains(addr.String())) group.Failures.insert_or_assign(addr.String(), *failure);
    if (late) return outcome;
    const auto retry = deadline == kNoDeadline ? now + backoff : std::min(deadline, now + backoff);
    if (group.Cv.wait_until(lock, retry, [&] { return group.Abandoned; })) return std::nullopt;
    if (passed()) return outcome;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
  }
}

void runProbe(ProbeGroup* group, DialServerFunc dial, ServerAddr addr, std::string saslUser, Deadline deadline) {
  std::optional<Probe> outcome = probeAddress(*group, dial, addr, saslUser, deadline);
  std::lock_guard<std::mutex> lock(group->Mu);
  ++group->Returned;
  if (outcome && !group->Abandoned) group->Done.push_back(std::move(*outcome));
  group->Cv.notify_all();
}

}  // namespace

// ---- Cluster ----

Cluster::Cluster(DialInfo info, std::optional<Credential> cred) : info_(std::move(info)), cred_(std::move(cred)) {}

Cluster::~Cluster() = default;  // destroying lingering_ joins the probes

Result<std::shared_ptr<Cluster>> Cluster::Dial(const DialInfo& info) {
  auto cred = CredentialOf(info);
  if (!cred.ok()) return cred.error();
  std::shared_ptr<Cluster> cluster(new Cluster(info, std::move(*cred)));
  auto sock = cluster->discover(Selection{}, DeadlineAfter(info.Timeout));
  if (!sock.ok()) return sock.error();
  if (auto st = cluster->login(**sock); !st) return st.error();
  cluster->release(std::move(*sock));
  return cluster;
}

bool Cluster::fits(const ServerDesc& desc, const Selection& sel) const {
  if (!info_.ReplicaSetName.empty() && desc.SetName != info_.ReplicaSetName) return false;
  if (!rank(desc, sel.ReadMode)) return false;
  if (desc.SetName.empty() || sel.TagSets.empty()) return true;
  return std::any_of(sel.TagSets.begin(), sel.TagSets.end(),
                     [&](const D& wanted) { return holdsTags(desc.Tags, wanted); });
}

std::optional<ServerAddr> Cluster::pick(const Selection& sel, const ServerAddr& preferred) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = servers_.find(preferred.String()); it != servers_.end() && fits(it->second, sel)) return preferred;
  std::optional<ServerAddr> best;
  int bestRank = 0;
  for (const auto& [addr, desc] : servers_) {
    if (!fits(desc, sel)) continue;
    const int r = *rank(desc, sel.ReadMode);
    if (!best || r < bestRank) best = desc.Addr, bestRank = r;
  }
  return best;
}

void Cluster::forget(const ServerAddr& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  servers_.erase(addr.String());
  idle_.erase(addr.String());
}

Result<std::unique_ptr<Socket>> Cluster::discover(const Selection& sel, Deadline deadline) {
  auto group = std::make_unique<ProbeGroup>();
  const std::string saslUser = NegotiationUser(cred_);
  std::set<std::string> launched;
  std::vector<ServerAddr> order;  // the launched addresses in launch order
  size_t pending = 0;
  std::optional<Error> refusal;
  auto launch = [&](const ServerAddr& addr) {
    if (!launched.insert(addr.String()).second) return;
    try {
      group->Threads.emplace_back(runProbe, group.get(), info_.DialServer, addr, saslUser, deadline);
      ++pending;
      order.push_back(addr);
    } catch (const std::system_error& e) {
      if (!refusal) refusal = Errorf("cannot start probing %s: %s", addr.String(), e.what());
    }
  };
  for (const auto& seed : info_.Addrs) launch(NormalizedAddr(seed));
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [addr, desc] : servers_) {
      if (!info_.Direct) launch(desc.Addr);
    }
  }

  std::unique_ptr<Socket> chosen;
  std::unique_lock<std::mutex> lock(group->Mu);
  while (!chosen) {
    if (group->Done.empty()) {
      if (pending == 0) break;
      if (deadline == kNoDeadline) {
        group->Cv.wait(lock);
      } else if (group->Cv.wait_until(lock, deadline) == std::cv_status::timeout && group->Done.empty()) {
        break;
      }
      continue;
    }
    Probe probe = std::move(group->Done.front());
    group->Done.pop_front();
    --pending;
    if (probe.Refusal) {
      if (!refusal) refusal = probe.Refusal;
      continue;
    }
    if (!probe.Sock) continue;  // unreachable until the deadline
    const ServerDesc desc = probe.Sock->Desc();
    lock.unlock();
    {
      std::lock_guard<std::mutex> clusterLock(mu_);
      servers_[desc.Addr.String()] = desc;
    }
    if (!info_.Direct) {
      for (const auto& peer : desc.Peers) launch(NormalizedAddr(peer));
    }
    if (fits(desc, sel)) chosen = std::move(probe.Sock);
    lock.lock();
  }
  std::map<std::string, Error> failures;
  if (!chosen && !refusal) {
    // No server was reached: wait for the attempts still under way, which the
    // deadline or the dial function's own time-out ends, so that the reason
    // of every server is known.
    group->Cv.wait(lock, [&] { return group->Returned == group->Threads.size(); });
    failures = group->Failures;
  }
  lock.unlock();
  group->Abandon();
  keepUntilEnded(std::move(group));

  if (chosen) return chosen;
  if (refusal) return *refusal;
  if (info_.OnUnreachable) {
    for (const auto& addr : order) {
      if (auto it = failures.find(addr.String()); it != failures.end()) info_.OnUnreachable(addr, it->second);
    }
  }
  return Errorf("no reachable servers");
}

void Cluster::keepUntilEnded(std::unique_ptr<ProbeGroup> group) {
  std::vector<std::unique_ptr<ProbeGroup>> ended;  // joined on the way out, after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    lingering_.push_back(std::move(group));
    auto still = std::stable_partition(lingering_.begin(), lingering_.end(), [](const auto& g) { return !g->Ended(); });
    std::move(still, lingering_.end(), std::back_inserter(ended));
    lingering_.erase(still, lingering_.end());
  }
}

Result<std::unique_ptr<Socket>> Cluster::connect(const ServerAddr& addr, Deadline deadline) {
  auto conn = info_.DialServer ? info_.DialServer(addr) : DialTCP(addr, deadline);
  if (!conn.ok()) return conn.error();
  auto sock = std::make_unique<Socket>(std::move(*conn), addr);
  if (auto st = sock->Handshake(NegotiationUser(cred_), deadline); !st) return st.error();
  std::lock_guard<std::mutex> lock(mu_);
  servers_[addr.String()] = sock->Desc();
  return sock;
}

Status Cluster::login(Socket& socket) {
  if (!cred_ || socket.LoggedIn) return {};
  if (auto st = Login(socket, *cred_, DeadlineAfter(info_.Timeout)); !st) return st;
  socket.LoggedIn = true;
  return {};
}

Result<std::unique_ptr<Socket>> Cluster::acquireOn(const ServerAddr& addr) {
  std::unique_ptr<Socket> sock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& pool = idle_[addr.String()];
    if (!pool.empty()) {
      sock = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (!sock) {
    auto fresh = connect(addr, DeadlineAfter(info_.Timeout));
    if (!fresh.ok()) {
      forget(addr);
      return fresh.error();
    }
    sock = std::move(*fresh);
  }
  if (auto st = login(*sock); !st) return st.error();
  return sock;
}

Result<std::unique_ptr<Socket>> Cluster::acquire(const Selection& sel, ServerAddr* server) {
  if (auto addr = pick(sel, *server)) {
    auto sock = acquireOn(*addr);
    if (!sock.ok()) return sock;
    if (fits((*sock)->Desc(), sel)) {
      *server = *addr;
      return sock;
    }
    // The server changed its role since it was last seen: look again.
    forget(*addr);
  }
  auto sock = discover(sel, DeadlineAfter(info_.Timeout));
  if (!sock.ok()) return sock;
  if (auto st = login(**sock); !st) return st.error();
  *server = (*sock)->Desc().Addr;
  return sock;
}

void Cluster::release(std::unique_ptr<Socket> socket) {
  if (!socket || socket->Broken()) return;
  std::lock_guard<std::mutex> lock(mu_);
  idle_[socket->Desc().Addr.String()].push_back(std::move(socket));
}

Result<std::unique_ptr<Socket>> Cluster::holdIn(Result<std::unique_ptr<Socket>> sock, SocketsInUse& inUse) {
  if (!sock.ok() || inUse.Hold(**sock)) return sock;
  release(std::move(*sock));
  return interrupted();
}

Result<std::unique_ptr<Socket>> Cluster::Acquire(const Selection& sel, ServerAddr* server, SocketsInUse& inUse) {
  // An interrupted session dials nothing: a new connection could wait as
  // long as the dial time-out.
  if (inUse.Interrupted()) return interrupted();
  return holdIn(acquire(sel, server), inUse);
}

Result<std::unique_ptr<Socket>> Cluster::AcquireOn(const ServerAddr& addr, SocketsInUse& inUse) {
  if (inUse.Interrupted()) return interrupted();
  return holdIn(acquireOn(addr), inUse);
}

void Cluster::Release(std::unique_ptr<Socket> socket, SocketsInUse& inUse) {
  if (socket) inUse.Drop(*socket);
  release(std::move(socket));
}

// ---- SocketsInUse ----

bool SocketsInUse::Hold(Socket& sock) {
  std::lock_guard<std::mutex> lock(mu_);
  if (interrupted_) return false;
  held_.push_back(&sock);
  return true;
}

void SocketsInUse::Drop(Socket& sock) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(held_, &sock);
}

void SocketsInUse::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupted_ = true;
  for (Socket* sock : held_) sock->Shutdown();
}

bool SocketsInUse::Interrupted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return interrupted_;
}

}  // namespace quarnlink::detail
