// Sessions and their handles (see quarnlink.h): each operation builds its
// command, runs it on a connection that the session's cluster lends out, and
// reads the reply; a command that opens a cursor hands its reply to the
// cursor code (cursor.h), which keeps the server it was opened on.
#include "quarnlink/quarnlink.h"

#include <algorithm>

#include "common/bson/view.h"
#include "quarnlink/cluster.h"
#include "quarnlink/cursor.h"
#include "quarnlink/replies.h"

namespace quarnlink {

using bson::D;
using bson::Value;
using qtools::Error;
using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace detail {

//! A session's settings and its share of the cluster.
struct SessionState {
  // Guards every mutable field below; runOn holds it only while copying settings or writing back
  // the server hint, never across a network exchange, so setters and other operations on the same
  // state do not wait on the network.
  mutable std::mutex Mu;
  std::shared_ptr<Cluster> Clust;  // null once closed
  // Each SessionState makes its own, and Copy does not share it, so Interrupt reaches only the
  // sockets that this session's operations hold.
  const std::shared_ptr<SocketsInUse> InUse = std::make_shared<SocketsInUse>();  // this session's own
  Mode ReadMode = Mode::Primary;
  // Zero until DialWithInfo sets it from the dial's time-out; runOn turns it into each exchange's
  // deadline.
  std::chrono::nanoseconds SocketTimeout{0};
  bool Bypass = false;
  std::vector<D> TagSets;
  double Prefetch = 0;
  // Handed to Acquire as a hint; runOn writes back the server it used, or clears it when that
  // socket broke, and SetMode with refresh and SelectServers clear it too.
  ServerAddr Server;  // the server last used, kept while it fits
};

}  // namespace detail

namespace {

using detail::CursorState;
using detail::SessionState;

// The database that DB gives for an empty name.
constexpr const char* kDefaultDatabase = "test";
// Code of a command on a collection or database that does not exist.
constexpr int32_t kNamespaceNotFound = 26;

//! What a command ran with and what it answered.
template <typename T>
struct Outcome {
  // Starts as an error with an empty message; every return of runOn sets it first.
  Result<T> Reply = Error("");
  // Filled by the exchange with the server's refusal code; stays 0 when no socket was got.
  int32_t Code = 0;
  detail::CursorContext Ctx;  // where the command ran: where a cursor from the reply lives
};

// Runs `exchange` (a command and its reply, given a socket, a deadline,
// whether secondaries may answer and where the refusal code goes) on a
// socket for the session `state`.
template <typename T, typename Exchange>
Outcome<T> runOn(SessionState& state, Exchange exchange) {
  Outcome<T> out;
  detail::Selection sel;
  ServerAddr server;
  {
    // Settings are copied under the lock and the lock is dropped before Acquire, so the exchange
    // runs on a snapshot even if a setter changes them meanwhile.
    std::lock_guard<std::mutex> lock(state.Mu);
    if (!state.Clust) {
      out.Reply = Errorf("session already closed");
      return out;
    }
    out.Ctx.Clust = state.Clust;
    out.Ctx.InUse = state.InUse;
    sel = detail::Selection{state.ReadMode, state.TagSets};
    server = state.Server;
    out.Ctx.SocketTimeout = state.SocketTimeout;
    out.Ctx.Prefetch = state.Prefetch;
  }
  // Any mode but Primary lets a secondary answer.
  out.Ctx.SecondaryOk = sel.ReadMode != Mode::Primary;
  // Acquire may replace `server` with the one it picked, which is recorded below.
  auto sock = out.Ctx.Clust->Acquire(sel, &server, *out.Ctx.InUse);
  if (!sock.ok()) {
    out.Reply = sock.error();
    return out;
  }
  // Set only once a socket was got, so a cursor opened from the reply goes back to the server that
  // holds it.
  out.Ctx.Server = server;
  out.Reply = exchange(**sock, DeadlineAfter(out.Ctx.SocketTimeout), out.Ctx.SecondaryOk, &out.Code);
  // Read before Release, which takes the socket away.
  const bool broken = (*sock)->Broken();
  out.Ctx.Clust->Release(std::move(*sock), *out.Ctx.InUse);
  std::lock_guard<std::mutex> lock(state.Mu);
  // A broken socket drops the hint so the next operation selects afresh rather than returning to a
  // failing server.
  state.Server = broken ? ServerAddr() : server;
  return out;
}

// Runs `command` on database `db` for the session `state`.
Outcome<D> run(SessionState& state, const std::string& db, const D& command) {
  // The lambda takes db and command by reference; runOn calls it before returning, while both are
  // still alive.
  return runOn<D>(state, [&](detail::Socket& sock, Deadline deadline, bool secondaryOk, int32_t* code) {
    return sock.Command(db, command, deadline, secondaryOk, code);
  });
}

// A command given as a document or as a name meaning {name: 1}.
Result<D> commandOf(const Value& command) {
  if (command.is<D>()) return command.as<D>();
  // A name such as "ping" becomes {ping: 1}.
  if (command.is<std::string>()) return D{{command.as<std::string>(), Value(int32_t{1})}};
  return Errorf("a command must be a document or a name, not %s", bson::TypeName(command));
}

// With a null `result` the reply is dropped and only the status is returned.
Status runInto(SessionState& state, const std::string& db, const Value& command, D* result) {
  auto cmd = commandOf(command);
  if (!cmd.ok()) return cmd.error();
  auto out = run(state, db, *cmd);
  if (!out.Reply.ok()) return out.Reply.error();
  if (result) *result = std::move(*out.Reply);
  return {};
}

// A cursor over the reply of `command`, run on `db` about `coll`; the reply
// is read into the cursor's own storage.
std::unique_ptr<CursorState> openCursor(SessionState& state, const std::string& db, const std::string& coll,
                                        const D& command) {
  // Made before the exchange so Receive reads the reply straight into c->Current.Reply, the
  // storage that the returned DocView points into.
  auto c = std::make_unique<CursorState>(db, coll);
  auto out = runOn<bson::DocView>(state, [&](detail::Socket& sock, Deadline deadline, bool secondaryOk,
                                             int32_t* code) -> Result<bson::DocView> {
    auto id = sock.Send(db, command, deadline, secondaryOk);
    if (!id.ok()) return id.error();
    return sock.Receive(*id, deadline, c->Current.Reply, code);
  });
  // Called on failure too: the cursor keeps the error and its code, which Indexes checks.
  detail::StartCursor(*c, out.Reply, out.Code, std::move(out.Ctx));
  return c;
}

// The strings of an index key: "path", "-path" or "$kind:path".
std::vector<std::string> keyStrings(const D& key) {
  std::vector<std::string> out;
  // For {a: 1, b: -1, t: "text"} this gives "a", "-b" and "$text:t".
  for (const auto& e : key) {
    if (e.Val.is<std::string>()) {
      out.push_back("$" + e.Val.as<std::string>() + ":" + e.Name);
      continue;
    }
    // Only a negative double, int32 or int64 counts as descending; zero, other numbers and other
    // types read as ascending.
    const bool descending = (e.Val.is<double>() && e.Val.as<double>() < 0) ||
                            (e.Val.is<int32_t>() && e.Val.as<int32_t>() < 0) ||
                            (e.Val.is<int64_t>() && e.Val.as<int64_t>() < 0);
    out.push_back(descending ? "-" + e.Name : e.Name);
  }
  return out;
}

// The sort document of keys "a", "-b", "+c".
Result<D> sortDocument(const std::vector<std::string>& keys) {
  D sort;
  // ["a", "-b", "+c"] gives {a: 1, b: -1, c: 1}; only the first sign is stripped, so "--a" sorts
  // field "-a" descending.
  for (const auto& key : keys) {
    std::string field = key;
    int32_t dir = 1;
    if (!field.empty() && (field[0] == '-' || field[0] == '+')) {
      dir = field[0] == '-' ? -1 : 1;
      field.erase(0, 1);
    }
    // Both "" and a lone "-" or "+" end here.
    if (field.empty()) return Errorf("sort key %q names no field", key);
    sort.push_back({field, Value(dir)});
  }
  return sort;
}

}  // namespace

// ---- Session ----

Session::Session(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> DialWithInfo(const DialInfo& info) {
  // Dial does the connecting and any login; the new state starts in Primary mode with no tag sets
  // and no prefetch.
  auto cluster = detail::Cluster::Dial(info);
  if (!cluster.ok()) return cluster.error();
  auto state = std::make_shared<SessionState>();
  state->Clust = std::move(*cluster);
  state->SocketTimeout = info.Timeout;
  return Session(std::move(state));
}

Session Session::Copy() const {
  // The copy shares the cluster and takes the current settings, but has its own lock and sockets
  // in use; later changes to either session do not reach the other.
  auto copy = std::make_shared<SessionState>();
  std::lock_guard<std::mutex> lock(state_->Mu);
  copy->Clust = state_->Clust;
  copy->ReadMode = state_->ReadMode;
  copy->SocketTimeout = state_->SocketTimeout;
  copy->Bypass = state_->Bypass;
  copy->TagSets = state_->TagSets;
  copy->Prefetch = state_->Prefetch;
  copy->Server = state_->Server;
  return Session(std::move(copy));
}

void Session::Close() {
  std::lock_guard<std::mutex> lock(state_->Mu);
  // Drops only this session's reference: copies, and cursors whose context holds the cluster, keep
  // it alive, and an operation already past its lock runs on.
  state_->Clust.reset();
}

// Takes no lock, since InUse never changes, so it can break into an operation running on another
// thread.
void Session::Interrupt() { state_->InUse->Interrupt(); }

void Session::SetMode(quarnlink::Mode mode, bool refresh) {
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->ReadMode = mode;
  // Without refresh the last server stays the hint under the new mode.
  if (refresh) state_->Server = ServerAddr();
}

Mode Session::GetMode() const {
  std::lock_guard<std::mutex> lock(state_->Mu);
  return state_->ReadMode;
}

void Session::SetSocketTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->SocketTimeout = timeout;
}

std::chrono::nanoseconds Session::GetSocketTimeout() const {
  std::lock_guard<std::mutex> lock(state_->Mu);
  return state_->SocketTimeout;
}

void Session::SetBypassValidation(bool bypass) {
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->Bypass = bypass;
}

void Session::SetPrefetch(double ratio) {
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->Prefetch = ratio;
}

void Session::SelectServers(std::vector<D> tagSets) {
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->TagSets = std::move(tagSets);
  // New tag sets always clear the hint, as the last server may not match them.
  state_->Server = ServerAddr();
}

Database Session::DB(const std::string& name) const { return Database(state_, name.empty() ? kDefaultDatabase : name); }

// Session-level commands run on the admin database.
Status Session::Run(const Value& command, D* result) { return runInto(*state_, "admin", command, result); }

Result<std::vector<std::string>> Session::DatabaseNames() {
  auto out = run(*state_, "admin", D{{"listDatabases", Value(int32_t{1})}});
  if (!out.Reply.ok()) return out.Reply.error();
  const Value* dbs = bson::Lookup(*out.Reply, "databases");
  // A reply without a databases array, or any entry without a string name, fails the whole call
  // rather than giving a partial list.
  if (!dbs || !dbs->is<bson::Array>()) return Errorf("invalid listDatabases reply: no databases list");
  std::vector<std::string> names;
  for (const auto& item : dbs->as<bson::Array>()) {
    const Value* name = item.is<D>() ? bson::Lookup(item.as<D>(), "name") : nullptr;
    if (!name || !name->is<std::string>()) return Errorf("invalid listDatabases reply: a database without a name");
    names.push_back(name->as<std::string>());
  }
  // Sorted here, so the result does not depend on the server's order.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Database ----

Database::Database(std::shared_ptr<SessionState> state, std::string name)
    : state_(std::move(state)), name_(std::move(name)) {}

Collection Database::C(const std::string& name) const { return Collection(*this, name); }

Status Database::Run(const Value& command, D* result) const { return runInto(*state_, name_, command, result); }

Result<std::vector<std::string>> Database::CollectionNames() const {
  // The empty cursor document asks for a cursor reply, which ForEachListed reads batch by batch up
  // to the bound.
  const D cmd{{"listCollections", Value(int32_t{1})}, {"cursor", Value(D{})}};
  const detail::ListingBound bound{"listCollections", "collections", kMaxListedCollections};
  std::vector<std::string> names;
  auto st = detail::ForEachListed(openCursor(*state_, name_, "$cmd.listCollections", cmd), bound,
                                  [&](const bson::DocView& doc) -> Status {
                                    const auto name = doc.Lookup("name");
                                    if (!name || name->kind() != bson::Kind::String) {
                                      return Errorf("invalid listCollections reply: a collection without a name");
                                    }
                                    names.emplace_back(name->String());
                                    return {};
                                  });
  if (!st) return st.error();
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Collection ----

Collection::Collection(Database db, std::string name)
    : db_(std::move(db)), name_(std::move(name)), fullName_(db_.Name() + "." + name_) {}

Pipe Collection::Pipe(bson::Array pipeline) const { return quarnlink::Pipe(*this, std::move(pipeline)); }

Result<std::vector<Index>> Collection::Indexes() const {
  const D cmd{{"listIndexes", Value(name_)}, {"cursor", Value(D{})}};
  auto cursor = openCursor(*db_.state_, db_.Name(), name_, cmd);
  // A collection that does not exist gives an empty index list rather than an error; any other
  // cursor error is left for ForEachListed to return.
  if (cursor->Err && cursor->Code == kNamespaceNotFound) return std::vector<Index>{};
  const detail::ListingBound bound{"listIndexes of " + fullName_, "indexes", kMaxListedIndexes};
  std::vector<Index> indexes;
  auto st = detail::ForEachListed(std::move(cursor), bound, [&](const bson::DocView& doc) -> Status {
    const auto name = doc.Lookup("name");
    const auto key = doc.Lookup("key");
    if (!name || name->kind() != bson::Kind::String || !key || key->kind() != bson::Kind::Document) {
      return Errorf("invalid listIndexes reply: an index without a name or key");
    }
    indexes.push_back(Index{std::string(name->String()), keyStrings(key->Document().Decode())});
    return {};
  });
  if (!st) return st.error();
  // Sorted by name only, whatever order the server listed them in.
  std::sort(indexes.begin(), indexes.end(), [](const Index& a, const Index& b) { return a.Name < b.Name; });
  return indexes;
}

Result<int64_t> Collection::RemoveAll(const D& selector) const {
  // A limit of 0 removes every matching document, not none.
  const D cmd{{"delete", Value(name_)},
              {"deletes", Value(bson::Array{Value(D{{"q", Value(selector)}, {"limit", Value(int32_t{0})}})})}};
  auto out = run(*db_.state_, db_.Name(), cmd);
  if (!out.Reply.ok()) return out.Reply.error();
  if (const Value* errors = bson::Lookup(*out.Reply, "writeErrors");
      errors && errors->is<bson::Array>() && !errors->as<bson::Array>().empty()) {
    const Value& first = errors->as<bson::Array>().front();
    // Only the first write error is reported; a malformed entry is read as an empty document.
    return detail::ReplyError(first.is<D>() ? first.as<D>() : D{}, nullptr);
  }
  // A reply without a count of removed documents gives 0.
  return detail::IntOf(bson::Lookup(*out.Reply, "n")).value_or(0);
}

Iter Collection::Repair() const {
  const D cmd{{"repairCursor", Value(name_)}};
  return quarnlink::Iter(openCursor(*db_.state_, db_.Name(), name_, cmd));
}

Query Collection::Find(D filter) const { return quarnlink::Query(*this, std::move(filter)); }

// ---- Pipe ----

Pipe::Pipe(Collection coll, bson::Array pipeline) : coll_(std::move(coll)), pipeline_(std::move(pipeline)) {}

Pipe& Pipe::AllowDiskUse() {
  allowDiskUse_ = true;
  return *this;
}

Iter Pipe::Iter() const {
  // The collection goes first, as the command's name; the empty cursor document comes last and
  // asks for a cursor reply.
  D cmd{{"aggregate", Value(coll_.Name())}, {"pipeline", Value(pipeline_)}};
  if (allowDiskUse_) cmd.push_back({"allowDiskUse", Value(true)});
  cmd.push_back({"cursor", Value(D{})});
  SessionState& state = *coll_.DB().state_;
  {
    // The bypass flag is read under the lock, as SetBypassValidation may change it from another
    // thread.
    std::lock_guard<std::mutex> lock(state.Mu);
    if (state.Bypass) cmd.push_back({"bypassDocumentValidation", Value(true)});
  }
  const std::string& db = coll_.DB().Name();
  return quarnlink::Iter(openCursor(state, db, coll_.Name(), cmd));
}

// ---- Query ----

Query::Query(Collection coll, D filter) : coll_(std::move(coll)), filter_(std::move(filter)) {}

Query& Query::Sort(std::vector<std::string> keys) {
  // Keys are only checked when One builds its command, so a bad key fails there.
  sort_ = std::move(keys);
  return *this;
}

Query& Query::Skip(int64_t n) {
  skip_ = n;
  return *this;
}

Query& Query::Snapshot() {
  snapshot_ = true;
  return *this;
}

Query& Query::LogReplay() {
  logReplay_ = true;
  return *this;
}

Status Query::One(D* result) const {
  D cmd{{"find", Value(coll_.Name())}, {"filter", Value(filter_)}};
  if (!sort_.empty()) {
    auto sort = sortDocument(sort_);
    if (!sort.ok()) return sort.error();
    cmd.push_back({"sort", Value(std::move(*sort))});
  }
  // A negative count goes to the server, which refuses it, rather than
  // quietly reading as no skip.
  if (skip_ != 0) cmd.push_back({"skip", Value(skip_)});
  // One document in a single batch, so the server has no cursor left open.
  cmd.push_back({"limit", Value(int32_t{1})});
  cmd.push_back({"singleBatch", Value(true)});
  if (snapshot_) cmd.push_back({"snapshot", Value(true)});
  if (logReplay_) cmd.push_back({"oplogReplay", Value(true)});
  const std::string& db = coll_.DB().Name();
  quarnlink::Iter iter(openCursor(*coll_.DB().state_, db, coll_.Name(), cmd));
  D doc;
  const bool found = iter.Next(&doc);
  // Closing comes first: its error wins over both the document found and "not found".
  if (auto st = iter.Close(); !st) return st;
  // An empty result is an error, and `result` is left untouched.
  if (!found) return Errorf("not found");
  if (result) *result = std::move(doc);
  return {};
}

}  // namespace quarnlink
