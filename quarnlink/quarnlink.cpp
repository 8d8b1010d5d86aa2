// Sessions and their handles (see quarnlink.h): each operation builds its
// command, runs it on a connection that the session's cluster lends out, and
// reads the reply; cursors keep the server they were opened on.
#include "quarnlink/quarnlink.h"

#include <algorithm>

#include "common/bson/view.h"
#include "quarnlink/cluster.h"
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
  mutable std::mutex Mu;
  std::shared_ptr<Cluster> Clust;  // null once closed
  Mode ReadMode = Mode::Primary;
  std::chrono::nanoseconds SocketTimeout{0};
  bool Bypass = false;
  std::vector<D> TagSets;
  double Prefetch = 0;
  ServerAddr Server;  // the server last used, kept while it fits
};

//! One batch of a cursor's results, read in place in the reply that holds
//! it; the reply's storage is reused for later replies.
struct Batch {
  std::string Reply;
  bson::DocView::iterator Next, End;  // the results not yet taken
  size_t Left = 0;                    // how many those are
  size_t Size = 0;                    // how many the batch held
};

//! An open cursor: the batch being read, the one fetched ahead of it, and
//! the request for a further one that may be on its way.
struct CursorState {
  std::shared_ptr<Cluster> Clust;
  ServerAddr Server;
  std::chrono::nanoseconds SocketTimeout{0};
  double Prefetch = 0;
  bool SecondaryOk = false;
  std::string Db;
  std::string Coll;
  int64_t Id = 0;
  Batch Current;
  Batch Ahead;
  bool HasAhead = false;
  bool AskAhead = false;             // ask for each next batch as soon as one is current
  std::unique_ptr<Socket> InFlight;  // holds a getMore sent and not yet answered
  int32_t InFlightId = 0;
  int32_t Code = 0;                  // the server's code of a refused command
  std::optional<Error> Err;
};

}  // namespace detail

namespace {

using detail::Batch;
using detail::CursorState;
using detail::SessionState;

constexpr const char* kDefaultDatabase = "test";
// Code of a command on a collection or database that does not exist.
constexpr int32_t kNamespaceNotFound = 26;

//! What a command ran with and what it answered.
template <typename T>
struct Outcome {
  Result<T> Reply = Error("");
  int32_t Code = 0;
  // The cursor context of the run: where a cursor from the reply lives.
  std::shared_ptr<detail::Cluster> Clust;
  ServerAddr Server;
  std::chrono::nanoseconds SocketTimeout{0};
  double Prefetch = 0;
  bool SecondaryOk = false;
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
    std::lock_guard<std::mutex> lock(state.Mu);
    if (!state.Clust) {
      out.Reply = Errorf("session already closed");
      return out;
    }
    out.Clust = state.Clust;
    sel = detail::Selection{state.ReadMode, state.TagSets};
    server = state.Server;
    out.SocketTimeout = state.SocketTimeout;
    out.Prefetch = state.Prefetch;
  }
  out.SecondaryOk = sel.ReadMode != Mode::Primary;
  auto sock = out.Clust->Acquire(sel, &server);
  if (!sock.ok()) {
    out.Reply = sock.error();
    return out;
  }
  out.Server = server;
  out.Reply = exchange(**sock, DeadlineAfter(out.SocketTimeout), out.SecondaryOk, &out.Code);
  const bool broken = (*sock)->Broken();
  out.Clust->Release(std::move(*sock));
  std::lock_guard<std::mutex> lock(state.Mu);
  state.Server = broken ? ServerAddr() : server;
  return out;
}

// Runs `command` on database `db` for the session `state`.
Outcome<D> run(SessionState& state, const std::string& db, const D& command) {
  return runOn<D>(state, [&](detail::Socket& sock, Deadline deadline, bool secondaryOk, int32_t* code) {
    return sock.Command(db, command, deadline, secondaryOk, code);
  });
}

// A command given as a document or as a name meaning {name: 1}.
Result<D> commandOf(const Value& command) {
  if (command.is<D>()) return command.as<D>();
  if (command.is<std::string>()) return D{{command.as<std::string>(), Value(int32_t{1})}};
  return Errorf("a command must be a document or a name, not %s", bson::TypeName(command));
}

Status runInto(SessionState& state, const std::string& db, const Value& command, D* result) {
  auto cmd = commandOf(command);
  if (!cmd.ok()) return cmd.error();
  auto out = run(state, db, *cmd);
  if (!out.Reply.ok()) return out.Reply.error();
  if (result) *result = std::move(*out.Reply);
  return {};
}

// Reads the batch list of a cursor reply into `into`.
Status takeBatch(const std::optional<bson::ElementView>& list, Batch& into) {
  if (!list || list->kind() != bson::Kind::Array) {
    return Errorf("invalid cursor reply: the batch is missing or not a list");
  }
  const bson::DocView items = list->Document();
  size_t count = 0;
  for (const auto& item : items) {
    if (item.kind() != bson::Kind::Document) {
      const uint8_t subtype = item.kind() == bson::Kind::Binary ? item.BinarySubtype() : 0;
      return Errorf("invalid cursor reply: the batch holds a %s", bson::KindName(item.kind(), subtype));
    }
    ++count;
  }
  into.Next = items.begin();
  into.End = items.end();
  into.Left = count;
  into.Size = count;
  return {};
}

// Reads a cursor reply ({cursor: {id, ns, firstBatch|nextBatch}}), which
// lies in `into`'s storage, into `into` and `c`; the results stay in place.
Status readCursor(const bson::DocView& reply, const char* batchField, CursorState& c, Batch& into) {
  const auto cursor = reply.Lookup("cursor");
  if (!cursor || cursor->kind() != bson::Kind::Document) return Errorf("invalid cursor reply: no cursor document");
  const bson::DocView doc = cursor->Document();
  const auto idElement = doc.Lookup("id");
  const Value idValue = idElement ? idElement->Decode() : Value();
  const auto id = detail::IntOf(idElement ? &idValue : nullptr);
  if (!id) return Errorf("invalid cursor reply: no cursor id");
  if (auto st = takeBatch(doc.Lookup(batchField), into); !st) return st;
  c.Id = *id;
  if (const auto ns = doc.Lookup("ns"); ns && ns->kind() == bson::Kind::String) {
    const std::string_view text = ns->String();
    if (const size_t dot = text.find('.'); dot != std::string_view::npos) c.Coll = std::string(text.substr(dot + 1));
  }
  return {};
}

// Sends the getMore of the cursor's next batch without waiting for it, so
// that the server prepares the batch while the current one is read.
void requestMore(CursorState& c) {
  if (c.Err || c.Id == 0 || c.InFlight || c.HasAhead) return;
  auto sock = c.Clust->AcquireOn(c.Server);
  if (!sock.ok()) {
    c.Err = sock.error();
    return;
  }
  const D getMore{{"getMore", Value(c.Id)}, {"collection", Value(c.Coll)}};
  auto id = (*sock)->Send(c.Db, getMore, DeadlineAfter(c.SocketTimeout), c.SecondaryOk);
  if (!id.ok()) {
    c.Clust->Release(std::move(*sock));
    c.Err = id.error();
    return;
  }
  c.InFlight = std::move(*sock);
  c.InFlightId = *id;
}

// Reads the next batch into `into`, asking for it first unless that was
// done already; false when none could be read.
bool fetchMore(CursorState& c, Batch& into) {
  requestMore(c);
  if (!c.InFlight) return false;
  auto reply = c.InFlight->Receive(c.InFlightId, DeadlineAfter(c.SocketTimeout), into.Reply);
  c.Clust->Release(std::move(c.InFlight));
  if (reply.ok()) {
    auto st = readCursor(*reply, "nextBatch", c, into);
    // The driver's cursors are never tailable, so a server has no reason to
    // answer with nothing and keep the cursor: a reader would ask forever.
    if (st.ok() && into.Size == 0 && c.Id != 0) {
      st = Errorf("cursor %d on %s returned an empty batch but stayed open", c.Id, c.Server.String());
    }
    if (st.ok()) return true;
    reply = st.error();
  }
  c.Err = reply.error();
  return false;
}

// Fetches the next batch ahead when little of the current one is left.
void prefetch(CursorState& c) {
  if (c.Prefetch > 0 && !c.HasAhead &&
      static_cast<double>(c.Current.Left) <= c.Prefetch * static_cast<double>(c.Current.Size)) {
    c.HasAhead = c.Id != 0 && fetchMore(c, c.Ahead);
  }
}

// Makes the next batch current: the one fetched ahead, or one read now.
bool advance(CursorState& c) {
  if (c.HasAhead) {
    std::swap(c.Current, c.Ahead);
    c.HasAhead = false;
  } else if (!fetchMore(c, c.Current)) {
    return false;
  }
  if (c.AskAhead) requestMore(c);
  return true;
}

// A cursor over the reply of `command`, run on `db` about `coll`; the reply
// is read into the cursor's own storage.
std::unique_ptr<CursorState> openCursor(SessionState& state, const std::string& db, const std::string& coll,
                                        const D& command) {
  auto c = std::make_unique<CursorState>();
  c->Db = db;
  c->Coll = coll;
  auto out = runOn<bson::DocView>(state, [&](detail::Socket& sock, Deadline deadline, bool secondaryOk,
                                             int32_t* code) -> Result<bson::DocView> {
    auto id = sock.Send(db, command, deadline, secondaryOk);
    if (!id.ok()) return id.error();
    return sock.Receive(*id, deadline, c->Current.Reply, code);
  });
  c->Code = out.Code;
  if (!out.Reply.ok()) {
    c->Err = out.Reply.error();
    return c;
  }
  c->Clust = std::move(out.Clust);
  c->Server = out.Server;
  c->SocketTimeout = out.SocketTimeout;
  c->Prefetch = out.Prefetch;
  c->SecondaryOk = out.SecondaryOk;
  if (auto st = readCursor(*out.Reply, "firstBatch", *c, c->Current); !st) c->Err = st.error();
  return c;
}

// The next result of a cursor, read in place; false at the end or on failure.
bool nextResult(CursorState& c, bson::DocView* out) {
  while (c.Current.Left == 0) {
    if (!advance(c)) return false;
  }
  *out = c.Current.Next->Document();
  ++c.Current.Next;
  --c.Current.Left;
  prefetch(c);
  return true;
}

// Runs a command on the cursor's own server.
Result<D> onCursorServer(CursorState& c, const D& command) {
  auto sock = c.Clust->AcquireOn(c.Server);
  if (!sock.ok()) return sock.error();
  auto reply = (*sock)->Command(c.Db, command, DeadlineAfter(c.SocketTimeout), c.SecondaryOk);
  c.Clust->Release(std::move(*sock));
  return reply;
}

// Drains a cursor into a list, for the listing commands.
Result<std::vector<D>> drain(std::unique_ptr<CursorState> c) {
  std::vector<D> docs;
  for (bson::DocView doc; nextResult(*c, &doc);) docs.push_back(doc.Decode());
  if (c->Err) return *c->Err;
  return docs;
}

// The strings of an index key: "path", "-path" or "$kind:path".
std::vector<std::string> keyStrings(const D& key) {
  std::vector<std::string> out;
  for (const auto& e : key) {
    if (e.Val.is<std::string>()) {
      out.push_back("$" + e.Val.as<std::string>() + ":" + e.Name);
      continue;
    }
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
  for (const auto& key : keys) {
    std::string field = key;
    int32_t dir = 1;
    if (!field.empty() && (field[0] == '-' || field[0] == '+')) {
      dir = field[0] == '-' ? -1 : 1;
      field.erase(0, 1);
    }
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
  auto cluster = detail::Cluster::Dial(info);
  if (!cluster.ok()) return cluster.error();
  auto state = std::make_shared<SessionState>();
  state->Clust = std::move(*cluster);
  state->SocketTimeout = info.Timeout;
  return Session(std::move(state));
}

Session Session::Copy() const {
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
  state_->Clust.reset();
}

void Session::SetMode(quarnlink::Mode mode, bool refresh) {
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->ReadMode = mode;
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
  state_->Server = ServerAddr();
}

Database Session::DB(const std::string& name) const { return Database(state_, name.empty() ? kDefaultDatabase : name); }

Status Session::Run(const Value& command, D* result) { return runInto(*state_, "admin", command, result); }

Result<std::vector<std::string>> Session::DatabaseNames() {
  auto out = run(*state_, "admin", D{{"listDatabases", Value(int32_t{1})}});
  if (!out.Reply.ok()) return out.Reply.error();
  const Value* dbs = bson::Lookup(*out.Reply, "databases");
  if (!dbs || !dbs->is<bson::Array>()) return Errorf("invalid listDatabases reply: no databases list");
  std::vector<std::string> names;
  for (const auto& item : dbs->as<bson::Array>()) {
    const Value* name = item.is<D>() ? bson::Lookup(item.as<D>(), "name") : nullptr;
    if (!name || !name->is<std::string>()) return Errorf("invalid listDatabases reply: a database without a name");
    names.push_back(name->as<std::string>());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Database ----

Database::Database(std::shared_ptr<SessionState> state, std::string name)
    : state_(std::move(state)), name_(std::move(name)) {}

Collection Database::C(const std::string& name) const { return Collection(*this, name); }

Status Database::Run(const Value& command, D* result) const { return runInto(*state_, name_, command, result); }

Result<std::vector<std::string>> Database::CollectionNames() const {
  const D cmd{{"listCollections", Value(int32_t{1})}, {"cursor", Value(D{})}};
  auto docs = drain(openCursor(*state_, name_, "$cmd.listCollections", cmd));
  if (!docs.ok()) return docs.error();
  std::vector<std::string> names;
  for (const auto& doc : *docs) {
    const Value* name = bson::Lookup(doc, "name");
    if (!name || !name->is<std::string>()) return Errorf("invalid listCollections reply: a collection without a name");
    names.push_back(name->as<std::string>());
  }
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
  if (cursor->Err && cursor->Code == kNamespaceNotFound) return std::vector<Index>{};
  auto docs = drain(std::move(cursor));
  if (!docs.ok()) return docs.error();
  std::vector<Index> indexes;
  for (const auto& doc : *docs) {
    const Value* name = bson::Lookup(doc, "name");
    const Value* key = bson::Lookup(doc, "key");
    if (!name || !name->is<std::string>() || !key || !key->is<D>()) {
      return Errorf("invalid listIndexes reply: an index without a name or key");
    }
    indexes.push_back(Index{name->as<std::string>(), keyStrings(key->as<D>())});
  }
  std::sort(indexes.begin(), indexes.end(), [](const Index& a, const Index& b) { return a.Name < b.Name; });
  return indexes;
}

Result<int64_t> Collection::RemoveAll(const D& selector) const {
  const D cmd{{"delete", Value(name_)},
              {"deletes", Value(bson::Array{Value(D{{"q", Value(selector)}, {"limit", Value(int32_t{0})}})})}};
  auto out = run(*db_.state_, db_.Name(), cmd);
  if (!out.Reply.ok()) return out.Reply.error();
  if (const Value* errors = bson::Lookup(*out.Reply, "writeErrors");
      errors && errors->is<bson::Array>() && !errors->as<bson::Array>().empty()) {
    const Value& first = errors->as<bson::Array>().front();
    return detail::ReplyError(first.is<D>() ? first.as<D>() : D{}, nullptr);
  }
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
  D cmd{{"aggregate", Value(coll_.Name())}, {"pipeline", Value(pipeline_)}};
  if (allowDiskUse_) cmd.push_back({"allowDiskUse", Value(true)});
  cmd.push_back({"cursor", Value(D{})});
  SessionState& state = *coll_.DB().state_;
  {
    std::lock_guard<std::mutex> lock(state.Mu);
    if (state.Bypass) cmd.push_back({"bypassDocumentValidation", Value(true)});
  }
  const std::string& db = coll_.DB().Name();
  return quarnlink::Iter(openCursor(state, db, coll_.Name(), cmd));
}

// ---- Query ----

Query::Query(Collection coll, D filter) : coll_(std::move(coll)), filter_(std::move(filter)) {}

Query& Query::Sort(std::vector<std::string> keys) {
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
  cmd.push_back({"limit", Value(int32_t{1})});
  cmd.push_back({"singleBatch", Value(true)});
  if (snapshot_) cmd.push_back({"snapshot", Value(true)});
  if (logReplay_) cmd.push_back({"oplogReplay", Value(true)});
  const std::string& db = coll_.DB().Name();
  quarnlink::Iter iter(openCursor(*coll_.DB().state_, db, coll_.Name(), cmd));
  D doc;
  const bool found = iter.Next(&doc);
  if (auto st = iter.Close(); !st) return st;
  if (!found) return Errorf("not found");
  if (result) *result = std::move(doc);
  return {};
}

// ---- Iter ----

Iter::Iter(std::unique_ptr<CursorState> state) : state_(std::move(state)) {}
Iter::Iter(Iter&&) noexcept = default;
Iter& Iter::operator=(Iter&&) noexcept = default;
Iter::~Iter() = default;

bool Iter::Next(D* out) {
  bson::DocView doc;
  if (!nextResult(*state_, &doc)) return false;
  *out = doc.Decode();
  return true;
}

bool Iter::NextView(bson::DocView* out) {
  CursorState& c = *state_;
  if (!c.AskAhead) {
    c.AskAhead = true;
    requestMore(c);
  }
  return nextResult(c, out);
}

Status Iter::Err() const {
  if (state_->Err) return *state_->Err;
  return {};
}

Status Iter::Close() {
  CursorState& c = *state_;
  // A batch asked for ahead is read, so that the connection can serve
  // others and the cursor's id is known.
  if (c.InFlight) fetchMore(c, c.Ahead);
  c.Current.Left = 0;
  c.HasAhead = false;
  // A cursor whose next batch failed may still be open on the server.
  std::optional<Error> killError;
  if (c.Id != 0 && c.Clust) {
    const D kill{{"killCursors", Value(c.Coll)}, {"cursors", Value(bson::Array{Value(c.Id)})}};
    if (auto reply = onCursorServer(c, kill); !reply.ok()) killError = reply.error();
  }
  c.Id = 0;
  if (c.Err) return *c.Err;
  if (killError) return *killError;
  return {};
}

}  // namespace quarnlink
