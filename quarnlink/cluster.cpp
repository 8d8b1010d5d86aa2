// Sockets, server discovery and selection (see cluster.h).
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
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>

#include "common/bson/codec.h"

namespace quarnlink::detail {

using bson::D;
using bson::Value;
using qtools::Error;
using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace {

int32_t newRequestId() {
  static std::atomic<uint32_t> counter{0};
  // Positive ids only; wrap around long before the sign bit.
  return static_cast<int32_t>((counter.fetch_add(1) % 0x7FFFFFFEu) + 1);
}

const std::string* stringOf(const Value* v) { return v && v->is<std::string>() ? &v->as<std::string>() : nullptr; }

bool boolOf(const Value* v) { return v && v->is<bool>() && v->as<bool>(); }

void appendStrings(const Value* v, std::vector<std::string>& out) {
  if (!v || !v->is<bson::Array>()) return;
  for (const auto& item : v->as<bson::Array>()) {
    if (item.is<std::string>()) out.push_back(item.as<std::string>());
  }
}

// Reads the handshake reply into a server description.
Result<ServerDesc> describe(const ServerAddr& addr, const D& reply) {
  ServerDesc d;
  d.Addr = addr;
  d.IsMaster = boolOf(bson::Lookup(reply, "ismaster"));
  d.Secondary = boolOf(bson::Lookup(reply, "secondary"));
  const std::string* msg = stringOf(bson::Lookup(reply, "msg"));
  d.Router = msg && *msg == "isdbgrid";
  if (const auto* s = stringOf(bson::Lookup(reply, "setName"))) d.SetName = *s;
  if (const auto* t = bson::Lookup(reply, "tags"); t && t->is<D>()) d.Tags = t->as<D>();
  d.MaxWireVersion = static_cast<int32_t>(IntOf(bson::Lookup(reply, "maxWireVersion")).value_or(0));
  // A server may lower the message size limit, never raise it: a reply is
  // held in memory whole, so a hostile limit of gigabytes would let one
  // reply take that much.
  if (auto max = IntOf(bson::Lookup(reply, "maxMessageSizeBytes")); max && *max >= wire::kHeaderSize) {
    d.MaxMessageSize = static_cast<int32_t>(std::min<int64_t>(*max, wire::kDefaultMaxMessageSize));
  }
  appendStrings(bson::Lookup(reply, "saslSupportedMechs"), d.SaslMechanisms);
  appendStrings(bson::Lookup(reply, "hosts"), d.Peers);
  appendStrings(bson::Lookup(reply, "passives"), d.Peers);
  if (const auto* p = stringOf(bson::Lookup(reply, "primary")); p && !p->empty()) d.Peers.push_back(*p);
  if (d.MaxWireVersion < 4) {
    return Errorf("server %s reports wire version %d; servers below wire version 4 are not supported", addr.String(),
                  d.MaxWireVersion);
  }
  return d;
}

// An OP_MSG or OP_REPLY message with its documents decoded or viewed.
template <typename Doc>
auto messageAs(std::string_view message) {
  if constexpr (std::is_same_v<Doc, D>) return wire::DecodeMsg(message);
  else return wire::ViewMsg(message);
}
template <typename Doc>
auto replyAs(std::string_view message) {
  if constexpr (std::is_same_v<Doc, D>) return wire::DecodeReply(message);
  else return wire::ViewReply(message);
}

// The body of a viewed OP_MSG.
bson::DocView bodyOf(wire::MsgView msg) { return msg.Body; }

// Folds OP_MSG document sequences into the body as arrays.
D bodyOf(wire::Msg msg) {
  for (auto& seq : msg.Sequences) {
    bson::Array docs;
    for (auto& doc : seq.Documents) docs.push_back(Value(std::move(doc)));
    msg.Body.push_back({seq.Identifier, Value(std::move(docs))});
  }
  return std::move(msg.Body);
}

// "host", "[v6]" and a bare IPv6 literal get the default port; "host:port"
// and "[v6]:port" stay as they are, and so does a "host:port" whose port is
// no port, which dialing then reports instead of looking the whole text up
// as a host name.
ServerAddr normalize(const std::string& addr) {
  if (SplitHostPort(addr).ok()) return ServerAddr(addr);
  const auto colons = std::count(addr.begin(), addr.end(), ':');
  if (colons == 0 || (addr.front() == '[' && addr.back() == ']')) return ServerAddr(addr + ":27017");
  if (colons > 1 && addr.front() != '[') return ServerAddr("[" + addr + "]:27017");
  return ServerAddr(addr);
}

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

// ---- replies ----

namespace {

bool isOkValue(const Value* ok) {
  if (!ok) return false;
  switch (ok->kind()) {
    case bson::Kind::Double: return ok->as<double>() == 1.0;
    case bson::Kind::Int32: return ok->as<int32_t>() == 1;
    case bson::Kind::Int64: return ok->as<int64_t>() == 1;
    case bson::Kind::Bool: return ok->as<bool>();
    default: return false;
  }
}

}  // namespace

bool IsOk(const D& reply) { return isOkValue(bson::Lookup(reply, "ok")); }

bool IsOk(const bson::DocView& reply) {
  const auto ok = reply.Lookup("ok");
  if (!ok) return false;
  const Value value = ok->Decode();
  return isOkValue(&value);
}

std::optional<int64_t> IntOf(const Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case bson::Kind::Int32: return v->as<int32_t>();
    case bson::Kind::Int64: return v->as<int64_t>();
    case bson::Kind::Double: {
      const double d = v->as<double>();
      if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
        return static_cast<int64_t>(d);
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

Error ReplyError(const D& reply, int32_t* code) {
  if (code) *code = static_cast<int32_t>(IntOf(bson::Lookup(reply, "code")).value_or(0));
  if (const auto* msg = stringOf(bson::Lookup(reply, "errmsg"))) return Error(*msg);
  if (const auto* msg = stringOf(bson::Lookup(reply, "$err"))) return Error(*msg);
  return Error("command failed without an error message");
}

// ---- Socket ----

Socket::Socket(std::unique_ptr<Conn> conn, ServerAddr addr, std::chrono::nanoseconds replyGap)
    : conn_(std::move(conn)), replyGap_(replyGap) {
  desc_.Addr = std::move(addr);
}

Error Socket::fail(Error err, bool transport) {
  if (conn_) conn_->Close();
  conn_.reset();
  ahead_.clear();
  transportFailed_ = transport;
  return err;
}

// Reads until `out` holds at least `want` bytes. Each read asks for a whole
// chunk, so that one read usually takes a reply's header and body together;
// what it brings beyond the message is kept for the next one. The storage
// grows with what arrives, never with what a header merely claims.
Status Socket::readAtLeast(size_t want, Deadline deadline, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < want) {
    // The first byte may take as long as the command does; every later one
    // must follow within the reply gap.
    const bool begun = !out.empty();
    const Deadline gapEnd = begun ? std::min(deadline, DeadlineAfter(replyGap_)) : deadline;
    const size_t at = out.size();
    out.resize(at + kChunk);
    auto got = conn_->Read(out.data() + at, kChunk, gapEnd);
    out.resize(at + (got.ok() ? *got : 0));
    if (!got.ok()) {
      if (gapEnd != deadline && Clock::now() >= gapEnd) {
        return fail(Errorf("reply from %s stalled: nothing more arrived for %ds after %d of its bytes",
                           desc_.Addr.String(), std::chrono::duration_cast<std::chrono::seconds>(replyGap_).count(),
                           out.size()),
                    true);
      }
      return fail(got.error(), true);
    }
    if (*got == 0) return fail(Errorf("connection to %s was closed by the server", desc_.Addr.String()), true);
  }
  return {};
}

Result<int32_t> Socket::send(const std::string& db, const D& command, Deadline deadline, bool secondaryOk,
                             bool asMsg) {
  if (!conn_) return Errorf("connection to %s is closed", desc_.Addr.String());
  if (db.empty() || db.find('\0') != std::string::npos) return Errorf("invalid database name %q", db);
  if (auto st = bson::CheckEncodable(command); !st) return st.error();
  const int32_t id = newRequestId();
  std::string request;
  if (asMsg) {
    wire::Msg msg;
    msg.Body = command;
    msg.Body.push_back({"$db", Value(db)});
    request = wire::EncodeMsg(id, 0, msg);
  } else {
    wire::Query q;
    q.Flags = secondaryOk ? wire::kQuerySecondaryOk : 0;
    q.FullCollectionName = db + ".$cmd";
    q.Document = command;
    request = wire::EncodeQuery(id, q);
  }
  if (request.size() > static_cast<size_t>(desc_.MaxMessageSize)) {
    return Errorf("command of %d bytes exceeds the server's message size limit of %d bytes", request.size(),
                  desc_.MaxMessageSize);
  }
  if (auto st = conn_->Write(request, deadline); !st) return fail(st.error(), true);
  return id;
}

// Reads one whole message, header included, into `message`, starting with
// the bytes that the previous read brought beyond its own message.
Status Socket::receiveMessage(int32_t id, Deadline deadline, std::string& message) {
  if (!conn_) return Errorf("connection to %s is closed", desc_.Addr.String());
  message.assign(ahead_);
  ahead_.clear();
  if (auto st = readAtLeast(wire::kHeaderSize, deadline, message); !st) return st;
  auto h = wire::DecodeHeader(message, desc_.MaxMessageSize);
  if (!h.ok()) return fail(Errorf("reply from %s: %v", desc_.Addr.String(), h.error()), false);
  const auto length = static_cast<size_t>(h->MessageLength);
  if (auto st = readAtLeast(length, deadline, message); !st) return st;
  if (message.size() > length) {
    ahead_.assign(message, length);
    message.resize(length);
  }
  if (h->ResponseTo != id) {
    return fail(Errorf("reply from %s answers request %d, not request %d", desc_.Addr.String(), h->ResponseTo, id),
                false);
  }
  return {};
}

// The body of a whole reply message: decoded, with the document sequences of
// an OP_MSG joined to it, or read in place, where the sequences are checked
// but not joined (every field read from a viewed reply, "ok", "errmsg",
// "code" and "cursor", is of a kind that a sequence, being a list, never is).
template <typename Doc>
Result<Doc> Socket::replyBody(std::string_view message, bool asMsg) {
  if (asMsg) {
    auto msg = messageAs<Doc>(message);
    if (!msg.ok()) return fail(Errorf("reply from %s: %v", desc_.Addr.String(), msg.error()), false);
    if (msg->FlagBits & wire::kMsgMoreToCome) {
      return fail(Errorf("reply from %s announces more to come, which the driver never asks for",
                         desc_.Addr.String()),
                  false);
    }
    return bodyOf(std::move(*msg));
  }
  auto reply = replyAs<Doc>(message);
  if (!reply.ok()) return fail(Errorf("reply from %s: %v", desc_.Addr.String(), reply.error()), false);
  if (reply->Documents.size() != 1) {
    return fail(Errorf("reply from %s holds %d documents where one belongs", desc_.Addr.String(),
                       reply->Documents.size()),
                false);
  }
  return std::move(reply->Documents.front());
}

Result<D> Socket::roundTrip(const std::string& db, const D& command, Deadline deadline, bool secondaryOk,
                            bool asMsg) {
  auto id = send(db, command, deadline, secondaryOk, asMsg);
  if (!id.ok()) return id.error();
  std::string message;
  if (auto st = receiveMessage(*id, deadline, message); !st) return st.error();
  return replyBody<D>(message, asMsg);
}

Result<int32_t> Socket::Send(const std::string& db, const D& command, Deadline deadline, bool secondaryOk) {
  return send(db, command, deadline, secondaryOk, speaksMsg());
}

Result<bson::DocView> Socket::Receive(int32_t id, Deadline deadline, std::string& message, int32_t* code) {
  if (code) *code = 0;
  if (auto st = receiveMessage(id, deadline, message); !st) return st.error();
  auto body = replyBody<bson::DocView>(message, speaksMsg());
  if (!body.ok()) return body;
  if (!IsOk(*body)) return ReplyError(body->Decode(), code);
  return body;
}

Result<D> Socket::Command(const std::string& db, const D& command, Deadline deadline, bool secondaryOk,
                          int32_t* code) {
  if (code) *code = 0;
  auto reply = roundTrip(db, command, deadline, secondaryOk, speaksMsg());
  if (!reply.ok()) return reply;
  if (!IsOk(*reply)) return ReplyError(*reply, code);
  return reply;
}

Status Socket::Handshake(const std::string& saslUser, Deadline deadline) {
  D hello{{"isMaster", Value(int32_t{1})}};
  if (!saslUser.empty()) hello.push_back({"saslSupportedMechs", Value(saslUser)});
  auto reply = roundTrip("admin", hello, deadline, false, false);
  if (!reply.ok()) return reply.error();
  if (!IsOk(*reply)) return fail(ReplyError(*reply, nullptr), false);
  auto desc = describe(desc_.Addr, *reply);
  if (!desc.ok()) return fail(desc.error(), false);
  desc_ = std::move(*desc);
  return {};
}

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
  cluster->Release(std::move(*sock));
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
  for (const auto& seed : info_.Addrs) launch(normalize(seed));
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
      for (const auto& peer : desc.Peers) launch(normalize(peer));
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

Result<std::unique_ptr<Socket>> Cluster::AcquireOn(const ServerAddr& addr) {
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

Result<std::unique_ptr<Socket>> Cluster::Acquire(const Selection& sel, ServerAddr* server) {
  if (auto addr = pick(sel, *server)) {
    auto sock = AcquireOn(*addr);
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

void Cluster::Release(std::unique_ptr<Socket> socket) {
  if (!socket || socket->Broken()) return;
  std::lock_guard<std::mutex> lock(mu_);
  idle_[socket->Desc().Addr.String()].push_back(std::move(socket));
}

}  // namespace quarnlink::detail
