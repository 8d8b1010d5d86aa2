// The stand-in's commands (see backend.h). Replies follow the shapes the
// system's driver reads: cursor replies {cursor: {id, ns, firstBatch}, ok},
// getMore's nextBatch, and {ok: 0, errmsg, code} for a failed command.
#include "testing/quarnd/backend.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <numeric>
#include <span>

#include "common/bson/codec.h"
#include "testing/quarnd/query.h"

namespace qtools::testing {

namespace {

// Error codes the server reports.
constexpr int32_t kBadValue = 2;
constexpr int32_t kFailedToParse = 9;
constexpr int32_t kUnauthorized = 13;
constexpr int32_t kTypeMismatch = 14;
constexpr int32_t kProtocolError = 17;
constexpr int32_t kAuthenticationFailed = 18;
constexpr int32_t kNamespaceNotFound = 26;
constexpr int32_t kCursorNotFound = 43;
constexpr int32_t kCommandNotFound = 59;
constexpr int32_t kInvalidNamespace = 73;
constexpr int32_t kCommandNotSupported = 115;
constexpr int32_t kMechanismUnavailable = 334;
constexpr int32_t kBadStage = 40323;
constexpr int32_t kUnknownStage = 40324;

constexpr int64_t kFirstCursorId = (int64_t{1} << 40) + 1;  // beyond 32 bits, so ids must travel as int64
// Reported in the isMaster reply.
constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
constexpr int32_t kMaxMessageSize = 48000000;

// Appends ok: 1.0 after the given fields, so it is the last field of each reply built this way.
bson::D okReply(bson::D fields = {}) {
  fields.push_back({"ok", 1.0});
  return fields;
}

// An integral number of any width (doubles only when whole).
std::optional<int64_t> integerOf(const bson::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is<int32_t>()) return v->as<int32_t>();
  if (v->is<int64_t>()) return v->as<int64_t>();
  if (v->is<double>()) {
    double d = v->as<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Booleans count as themselves and numbers go through integerOf, so 0.5 is false (not whole), as
// is any other type.
bool truthy(const bson::Value* v) {
  if (v == nullptr) return false;
  if (v->is<bool>()) return v->as<bool>();
  auto n = integerOf(v);
  return n && *n != 0;
}

// The collection a command names in its first field, when it is a string.
std::optional<std::string> collectionOf(const bson::D& cmd) {
  if (cmd.empty() || !cmd.front().Val.is<std::string>() || cmd.front().Val.as<std::string>().empty()) {
    return std::nullopt;
  }
  return cmd.front().Val.as<std::string>();
}

// Reached only through Run, which has already rejected an empty command, so front() exists.
bson::D invalidNamespace(const bson::D& cmd) {
  return ErrorReply(kInvalidNamespace, format::Sprintf("the command %s names no valid collection", cmd.front().Name));
}

// The positions 0 to n-1: every document, in stored order.
std::vector<size_t> allPositions(size_t n) {
  std::vector<size_t> out(n);
  std::iota(out.begin(), out.end(), size_t{0});
  return out;
}

// Encoded once into a shared const vector. A cursor holds the pointer, so its batches come from
// the documents as they were when it opened, even after remove replaces the collection's entry.
std::shared_ptr<const std::vector<std::string>> encodeAll(const std::vector<bson::D>& docs) {
  auto out = std::make_shared<std::vector<std::string>>();
  out->reserve(docs.size());
  for (const auto& d : docs) out->push_back(bson::Marshal(d));
  return out;
}

// Appends an element's type byte and name.
void appendElementName(std::string& out, char type, std::string_view name) {
  // A BSON element header: the type byte, then the name and its terminating NUL.
  out.push_back(type);
  out.append(name);
  out.push_back('\0');
}

// Writes the length of the block that starts at `start` into its first 4 bytes.
void patchLength(std::string& out, size_t start) {
  // Overwrites the four placeholder bytes with the length, little-endian: a block of 300 bytes
  // gets 0x2C, 0x01, 0x00, 0x00. The length runs from `start` to the current end, so this must
  // come right after the block's closing NUL.
  const auto length = static_cast<uint32_t>(out.size() - start);
  for (size_t i = 0; i < 4; ++i) out[start + i] = static_cast<char>(length >> (8 * i) & 0xFF);
}

// The bytes of {cursor: {id, ns, <batchField>: [documents]}, ok: 1.0}, the
// batch's documents copied from their encoded form: the same bytes as the
// reply document encoded whole.
std::string encodeCursorReply(int64_t id, const std::string& ns, std::string_view batchField,
                              const std::vector<std::string>& docs, std::span<const size_t> batch) {
  // Only a reserve estimate: fixed headers plus, per document, its bytes and room for its index
  // name.
  size_t size = 64 + ns.size() + batchField.size();
  for (size_t p : batch) size += docs[p].size() + 8;
  std::string out;
  out.reserve(size);
  // Each document or array starts with a zero length that patchLength fills once its end is known.
  // The order is the batch array, then the cursor document, then the whole reply at offset 0.
  bson::AppendInt32(out, 0);
  appendElementName(out, 0x03, "cursor");
  const size_t cursorStart = out.size();
  bson::AppendInt32(out, 0);
  appendElementName(out, 0x12, "id");
  bson::AppendInt64(out, id);
  appendElementName(out, 0x02, "ns");
  // A BSON string's length counts its trailing NUL.
  bson::AppendInt32(out, static_cast<int32_t>(ns.size() + 1));
  out.append(ns);
  out.push_back('\0');
  appendElementName(out, 0x04, batchField);
  const size_t batchStart = out.size();
  bson::AppendInt32(out, 0);
  // Elements are named by their index within this batch, so a getMore batch numbers from "0"
  // again.
  for (size_t i = 0; i < batch.size(); ++i) {
    appendElementName(out, 0x03, std::to_string(i));
    out.append(docs[batch[i]]);
  }
  out.push_back('\0');
  patchLength(out, batchStart);
  out.push_back('\0');
  patchLength(out, cursorStart);
  appendElementName(out, 0x01, "ok");
  // The double 1.0 goes out as its eight bytes, reinterpreted as an int64 for AppendInt64.
  bson::AppendInt64(out, std::bit_cast<int64_t>(1.0));
  out.push_back('\0');
  patchLength(out, 0);
  return out;
}

bson::Array textArray(const std::vector<std::string>& texts) {
  bson::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// A SASL payload: binary data or, as some clients send it, a string.
std::optional<std::string> payloadOf(const bson::D& cmd) {
  const bson::Value* p = bson::Lookup(cmd, "payload");
  if (p == nullptr) return std::nullopt;
  if (p->is<bson::Binary>()) return p->as<bson::Binary>().Data;
  if (p->is<std::string>()) return p->as<std::string>();
  return std::nullopt;
}

bson::D saslReply(int32_t conversationId, const SaslReply& r) {
  // The payload always returns as binary subtype 0, whatever form the request used.
  return okReply({{"conversationId", conversationId}, {"done", r.Done}, {"payload", bson::Binary{0, r.Payload}}});
}

// Every login failure gets this one message; the Authenticator's reason is not passed on.
bson::D authFailed() { return ErrorReply(kAuthenticationFailed, "login failed"); }

// The first batch's size from a command's cursor: {batchSize: n} document.
Result<size_t> firstBatchSize(const bson::Value* cursor, int32_t fallback) {
  // A missing or non-document cursor, or one without batchSize, uses the fallback. 0 is allowed
  // and gives an empty first batch, while a negative or non-integral size is an error.
  if (cursor == nullptr || !cursor->is<bson::D>()) return static_cast<size_t>(fallback);
  const bson::Value* size = bson::Lookup(cursor->as<bson::D>(), "batchSize");
  if (size == nullptr) return static_cast<size_t>(fallback);
  auto n = integerOf(size);
  if (!n || *n < 0) return Errorf("BatchSize value must be non-negative, but received: %v", *size);
  return static_cast<size_t>(*n);
}

// Commands that run without a login.
bool isOpen(const std::string& name) {
  // The handshake and login commands; all others need conn.LoggedIn once any user is configured.
  return name == "isMaster" || name == "ismaster" || name == "saslStart" || name == "saslContinue" ||
         name == "authenticate";
}

}  // namespace

bson::D ErrorReply(int32_t code, const std::string& message) {
  return {{"ok", 0.0}, {"errmsg", message}, {"code", code}};
}

Result<std::unique_ptr<Backend>> Backend::Create(Options options, std::string address) {
  // Each offered mechanism must be one the Authenticator knows. Credentials are derived here,
  // before any connection, so a bad user fails creation.
  for (const auto& mech : options.Mechanisms) {
    if (std::find(kSupportedMechanisms.begin(), kSupportedMechanisms.end(), mech) == kSupportedMechanisms.end()) {
      return Errorf("the stand-in cannot offer the mechanism %q", mech);
    }
  }
  if (options.ScramIterations < 1) return Errorf("the SCRAM iteration count must be positive");
  if (options.BatchSize < 1) return Errorf("the batch size must be positive");
  auto auth = Authenticator::Create(options.Users, options.ScramIterations, options.Gssapi,
                                    options.AnnouncedScramIterations);
  if (!auth.ok()) return auth.error();
  return std::unique_ptr<Backend>(new Backend(std::move(options), std::move(address), std::move(*auth)));
}

Backend::Backend(Options options, std::string address, Authenticator auth)
    : options_(std::move(options)),
      address_(std::move(address)),
      auth_(std::move(auth)),
      rng_(options_.SampleSeed ? *options_.SampleSeed : std::random_device{}()),
      nextCursorId_(kFirstCursorId) {
  // Each stored collection is encoded once up front. Cursor batches are copied from these bytes,
  // not re-encoded for each reply.
  for (const auto& [dbName, database] : options_.Data.Databases()) {
    for (const auto& [collName, coll] : database.Collections) encoded_[{dbName, collName}] = encodeAll(coll.Documents);
  }
}

Backend::EncodedDocuments Backend::storedDocuments(const std::string& db, const std::string& coll) const {
  // An unknown collection gets a shared empty vector, so the result can always be dereferenced.
  static const EncodedDocuments none = std::make_shared<const std::vector<std::string>>();
  auto it = encoded_.find({db, coll});
  return it == encoded_.end() ? none : it->second;
}

const std::map<std::string, Backend::Handler>& Backend::handlers() {
  // Both spellings of isMaster reach one handler, and "delete" runs remove.
  static const std::map<std::string, Handler> table = {
      {"isMaster", &Backend::isMaster},
      {"ismaster", &Backend::isMaster},
      {"listDatabases", &Backend::listDatabases},
      {"listCollections", &Backend::listCollections},
      {"listIndexes", &Backend::listIndexes},
      {"aggregate", &Backend::aggregate},
      {"getMore", &Backend::getMore},
      {"killCursors", &Backend::killCursors},
      {"find", &Backend::find},
      {"delete", &Backend::remove},
      {"repairCursor", &Backend::repairCursor},
      {"saslStart", &Backend::saslStart},
      {"saslContinue", &Backend::saslContinue},
      {"authenticate", &Backend::authenticate},
  };
  return table;
}

std::string Backend::Run(const std::string& db, const bson::D& command, ConnectionState& conn, bool forgeSignature) {
  if (command.empty()) return bson::Marshal(ErrorReply(kFailedToParse, "no command in the request"));
  const std::string& name = command.front().Name;
  // Held for the whole command, so handlers run one at a time across all connections and may
  // change cursors_, the data and encoded_.
  std::lock_guard<std::mutex> lock(mu_);
  // Kept as a member because all handlers share one signature; saslContinue reads it.
  forgeSignature_ = forgeSignature;
  auto it = handlers().find(name);
  // An old server does not know repairCursor at all.
  if (it == handlers().end() || (name == "repairCursor" && options_.Repair == RepairSupport::UnknownCommand)) {
    return bson::Marshal(ErrorReply(kCommandNotFound, format::Sprintf("no such cmd: %s", name)));
  }
  // With no users configured, every command runs without a login.
  if (auth_.HasUsers() && !conn.LoggedIn && !isOpen(name)) {
    return bson::Marshal(ErrorReply(kUnauthorized, format::Sprintf("command %s needs a login first", name)));
  }
  // A handler returns either a document, encoded here, or bytes it already built, such as a cursor
  // reply, returned unchanged.
  Reply reply = (this->*(it->second))(db, command, conn);
  if (auto* doc = std::get_if<bson::D>(&reply)) return bson::Marshal(*doc);
  return std::move(std::get<std::string>(reply));
}

int32_t Backend::MaxWireVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.InitialTopology.MaxWireVersion;
}

void Backend::SetTopology(Topology topology) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.InitialTopology = std::move(topology);
}

size_t Backend::OpenCursors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cursors_.size();
}

std::vector<bson::D> Backend::Documents(const std::string& db, const std::string& coll) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Collection* c = options_.Data.Find(db, coll);
  return c ? c->Documents : std::vector<bson::D>{};
}

bool Backend::offers(const std::string& mechanism) const {
  return std::find(options_.Mechanisms.begin(), options_.Mechanisms.end(), mechanism) != options_.Mechanisms.end();
}

// ---- handshake -------------------------------------------------------------

Backend::Reply Backend::isMaster(const std::string&, const bson::D& cmd, ConnectionState& conn) {
  // Only the first isMaster on a connection is built from the topology; after it, a configured
  // IsMasterCommandReply answers instead.
  if (conn.Greeted && options_.IsMasterCommandReply) return *options_.IsMasterCommandReply;
  conn.Greeted = true;
  const Topology& t = options_.InitialTopology;
  const std::string me = t.Me.empty() ? address_ : t.Me;
  const bool replica = t.Role == ServerRole::Primary || t.Role == ServerRole::Secondary;
  bson::D reply;
  // True for every role but Secondary, so a router or a standalone server reports itself as
  // master.
  reply.push_back({"ismaster", t.Role != ServerRole::Secondary});
  if (t.Role == ServerRole::Router) reply.push_back({"msg", "isdbgrid"});
  if (replica) {
    reply.push_back({"secondary", t.Role == ServerRole::Secondary});
    reply.push_back({"setName", t.SetName});
    reply.push_back({"setVersion", int32_t{1}});
    // Without configured hosts, the set lists only this server.
    reply.push_back({"hosts", textArray(t.Hosts.empty() ? std::vector<std::string>{me} : t.Hosts)});
    if (!t.Passives.empty()) reply.push_back({"passives", textArray(t.Passives)});
    // An empty configured primary defaults to this server for the Primary role; a Secondary
    // without one sends no primary field.
    const std::string primary = t.Primary.empty() && t.Role == ServerRole::Primary ? me : t.Primary;
    if (!primary.empty()) reply.push_back({"primary", primary});
    reply.push_back({"me", me});
    if (!t.Tags.empty()) reply.push_back({"tags", t.Tags});
  }
  reply.push_back({"maxBsonObjectSize", kMaxBsonObjectSize});
  reply.push_back({"maxMessageSizeBytes", kMaxMessageSize});
  reply.push_back({"maxWriteBatchSize", int32_t{100000}});
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  reply.push_back({"localTime", bson::DateTime{std::chrono::duration_cast<std::chrono::milliseconds>(now).count()}});
  reply.push_back({"minWireVersion", t.MinWireVersion});
  reply.push_back({"maxWireVersion", t.MaxWireVersion});
  // Lists only mechanisms the user has and the server offers, in the user's order. The field is
  // left out when none remain or the user is unknown.
  if (const bson::Value* who = bson::Lookup(cmd, "saslSupportedMechs"); who && who->is<std::string>()) {
    std::vector<std::string> mechs;
    for (const auto& m : auth_.MechanismsOf(who->as<std::string>())) {
      if (offers(m)) mechs.push_back(m);
    }
    if (!mechs.empty()) reply.push_back({"saslSupportedMechs", textArray(mechs)});
  }
  return okReply(std::move(reply));
}

// ---- listings --------------------------------------------------------------

Backend::Reply Backend::listDatabases(const std::string& db, const bson::D&, ConnectionState&) {
  // Any other database gets Unauthorized, whoever is logged in.
  if (db != "admin") return ErrorReply(kUnauthorized, "listDatabases runs only on the admin database");
  bson::Array dbs;
  double total = 0;
  for (const auto& [name, database] : options_.Data.Databases()) {
    // Sizes are the byte counts of the encoded documents, summed as doubles. "empty" is true only
    // for a database with no collections at all.
    double size = 0;
    for (const auto& [collName, coll] : database.Collections) {
      for (const auto& bytes : *storedDocuments(name, collName)) size += static_cast<double>(bytes.size());
    }
    total += size;
    dbs.emplace_back(bson::D{{"name", name}, {"sizeOnDisk", size}, {"empty", database.Collections.empty()}});
  }
  return okReply({{"databases", std::move(dbs)}, {"totalSize", total}});
}

Backend::Reply Backend::listCollections(const std::string& db, const bson::D&, ConnectionState&) {
  std::vector<bson::D> docs;
  // An unknown database yields an empty listing, not an error.
  if (const Database* d = options_.Data.FindDatabase(db)) {
    for (const auto& [name, coll] : d->Collections) {
      docs.push_back(
          {{"name", name}, {"type", "collection"}, {"options", bson::D{}}, {"info", bson::D{{"readOnly", false}}}});
    }
  }
  // The cursor's collection is "$cmd.listCollections", so a getMore must name that to go on.
  return cursorReply(db + ".$cmd.listCollections", "$cmd.listCollections", encodeAll(docs),
                     allPositions(docs.size()), static_cast<size_t>(options_.BatchSize));
}

Backend::Reply Backend::listIndexes(const std::string& db, const bson::D& cmd, ConnectionState&) {
  auto coll = collectionOf(cmd);
  if (!coll) return invalidNamespace(cmd);
  const Collection* c = options_.Data.Find(db, *coll);
  // Unlike listCollections, a missing collection is an error here.
  if (c == nullptr) return ErrorReply(kNamespaceNotFound, format::Sprintf("no collection %s.%s", db, *coll));
  std::vector<bson::D> docs;
  for (const auto& index : c->Indexes) {
    docs.push_back({{"v", int32_t{2}}, {"key", index.Key}, {"name", index.Name}, {"ns", db + "." + *coll}});
  }
  return cursorReply(db + ".$cmd.listIndexes." + *coll, "$cmd.listIndexes." + *coll, encodeAll(docs),
                     allPositions(docs.size()), static_cast<size_t>(options_.BatchSize));
}

// ---- cursors ---------------------------------------------------------------

Backend::Reply Backend::cursorReply(const std::string& ns, const std::string& coll, EncodedDocuments docs,
                                    std::vector<size_t> order, size_t firstBatch) {
  // The first batch takes min(firstBatch, count), and a cursor is kept only when documents remain.
  // With 250 documents and 101 per batch, the reply carries 101 and a cursor whose Next is 101.
  // With 50 documents it carries all 50 and id 0.
  const size_t n = std::min(firstBatch, order.size());
  int64_t id = 0;
  if (n < order.size()) id = nextCursorId_++;
  std::string reply = encodeCursorReply(id, ns, "firstBatch", *docs, std::span(order).first(n));
  if (id != 0) cursors_[id] = Cursor{ns, coll, std::move(docs), std::move(order), n};
  return reply;
}

Backend::Reply Backend::getMore(const std::string&, const bson::D& cmd, ConnectionState&) {
  const bson::Value& idValue = cmd.front().Val;
  // An int32 id is refused as well.
  if (!idValue.is<int64_t>()) {
    return ErrorReply(kTypeMismatch, format::Sprintf("getMore needs a 64-bit integer cursor id, not: %v", cmd));
  }
  const int64_t id = idValue.as<int64_t>();
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return ErrorReply(kCursorNotFound, format::Sprintf("no open cursor with id %d", id));
  Cursor& c = it->second;
  const bson::Value* coll = bson::Lookup(cmd, "collection");
  // The named collection must equal the one stored with the cursor, which for listings is the
  // "$cmd..." form.
  if (coll == nullptr || !coll->is<std::string>() || coll->as<std::string>() != c.Collection) {
    return ErrorReply(kUnauthorized, format::Sprintf("getMore for %v names a cursor of %s",
                                                     coll ? *coll : bson::Value(), c.Ns));
  }
  size_t size = static_cast<size_t>(options_.BatchSize);
  if (const bson::Value* requested = bson::Lookup(cmd, "batchSize")) {
    auto n = integerOf(requested);
    if (!n || *n < 0) {
      return ErrorReply(kBadValue,
                        format::Sprintf("Batch size for getMore must be positive, but received: %v", *requested));
    }
    // A batchSize of 0 keeps the default; only negative and non-integral sizes are errors.
    if (*n > 0) size = static_cast<size_t>(*n);
  }
  // Continuing the example with batches of 101: end becomes 202 and the cursor stays. The next
  // call sends 202 to 250 with id 0 and erases the cursor.
  const size_t end = std::min(c.Order.size(), c.Next + size);
  const bool exhausted = end == c.Order.size();
  std::string reply =
      encodeCursorReply(exhausted ? 0 : id, c.Ns, "nextBatch", *c.Docs, std::span(c.Order).subspan(c.Next, end - c.Next));
  c.Next = end;
  if (exhausted) cursors_.erase(it);
  return reply;
}

Backend::Reply Backend::killCursors(const std::string&, const bson::D& cmd, ConnectionState&) {
  // A collection must be named, but cursors of any collection can be killed.
  if (!collectionOf(cmd)) return invalidNamespace(cmd);
  const bson::Value* ids = bson::Lookup(cmd, "cursors");
  if (ids == nullptr || !ids->is<bson::Array>()) {
    return ErrorReply(kFailedToParse, "killCursors needs the array 'cursors'");
  }
  bson::Array killed, notFound;
  for (const auto& v : ids->as<bson::Array>()) {
    // Ids listed before a non-long entry have already been erased when this error returns.
    if (!v.is<int64_t>()) return ErrorReply(kTypeMismatch, "killCursors: each cursor id must be of type long");
    (cursors_.erase(v.as<int64_t>()) ? killed : notFound).push_back(v);
  }
  return okReply({{"cursorsKilled", std::move(killed)},
                  {"cursorsNotFound", std::move(notFound)},
                  {"cursorsAlive", bson::Array{}},
                  {"cursorsUnknown", bson::Array{}}});
}

// ---- aggregate -------------------------------------------------------------

std::vector<size_t> Backend::sample(std::vector<size_t> order, size_t size) {
  // A partial Fisher-Yates shuffle: `size` distinct documents in random order.
  const size_t n = std::min(size, order.size());
  // Each step swaps slot i with a random slot from i to the end. For [0,1,2,3] and size 2, slot 0
  // swaps with one of 0–3, slot 1 with one of 1–3, and the rest is cut. A size above the count
  // returns every position shuffled; 0 returns none.
  for (size_t i = 0; i < n; ++i) {
    std::uniform_int_distribution<size_t> pick(i, order.size() - 1);
    std::swap(order[i], order[pick(rng_)]);
  }
  order.resize(n);
  return order;
}

std::optional<bson::D> Backend::runPipeline(const bson::Array& pipeline, std::vector<size_t>& order) {
  // Stages run in order on the current positions, so a second $sample samples the first one's
  // result. Only $sample is known, and only when SampleStage is on.
  for (const auto& stage : pipeline) {
    if (!stage.is<bson::D>() || stage.as<bson::D>().size() != 1) {
      return ErrorReply(kBadStage, "a pipeline stage must be a document with exactly one field");
    }
    const auto& [name, arg] = stage.as<bson::D>().front();
    if (name != "$sample" || !options_.SampleStage) {
      return ErrorReply(kUnknownStage, format::Sprintf("Unrecognized pipeline stage name: '%s'", name));
    }
    const bson::Value* size = arg.is<bson::D>() ? bson::Lookup(arg.as<bson::D>(), "size") : nullptr;
    auto n = integerOf(size);
    if (!n) return ErrorReply(kFailedToParse, "$sample needs a numeric size");
    if (*n < 0) return ErrorReply(kFailedToParse, "$sample needs a size of 0 or more");
    // `order` changes in place; after an error, the caller discards it.
    order = sample(std::move(order), static_cast<size_t>(*n));
  }
  return std::nullopt;
}

Backend::Reply Backend::aggregate(const std::string& db, const bson::D& cmd, ConnectionState&) {
  auto coll = collectionOf(cmd);
  if (!coll) return invalidNamespace(cmd);
  const bson::Value* pipeline = bson::Lookup(cmd, "pipeline");
  if (pipeline == nullptr || !pipeline->is<bson::Array>()) {
    return ErrorReply(kTypeMismatch, "aggregate needs the array 'pipeline'");
  }
  const bson::Value* cursor = bson::Lookup(cmd, "cursor");
  if (cursor == nullptr) {
    return ErrorReply(kFailedToParse,
                      "aggregate needs the document 'cursor'");
  }
  auto first = firstBatchSize(cursor, options_.BatchSize);
  if (!first.ok()) return ErrorReply(kBadValue, first.error().Message());
  // A missing collection gives an empty cursor reply, not an error.
  EncodedDocuments docs = storedDocuments(db, *coll);
  std::vector<size_t> order = allPositions(docs->size());
  // A failing stage's error reply goes back, and no cursor is opened.
  if (auto failed = runPipeline(pipeline->as<bson::Array>(), order)) return *failed;
  return cursorReply(db + "." + *coll, *coll, std::move(docs), std::move(order), *first);
}

// ---- find, delete, repairCursor ---------------------------------------------

Backend::Reply Backend::find(const std::string& db, const bson::D& cmd, ConnectionState&) {
  auto coll = collectionOf(cmd);
  if (!coll) return invalidNamespace(cmd);
  auto docOrEmpty = [&](const char* field) -> std::optional<bson::D> {
    const bson::Value* v = bson::Lookup(cmd, field);
    // A missing field stands for an empty document; a field of another type is an error.
    if (v == nullptr) return bson::D{};
    if (!v->is<bson::D>()) return std::nullopt;
    return v->as<bson::D>();
  };
  auto filter = docOrEmpty("filter");
  auto sort = docOrEmpty("sort");
  if (!filter || !sort) return ErrorReply(kTypeMismatch, "find: 'filter' and 'sort' must be documents");
  const bson::Value* skipValue = bson::Lookup(cmd, "skip");
  const bson::Value* limitValue = bson::Lookup(cmd, "limit");
  auto skip = skipValue ? integerOf(skipValue) : std::optional<int64_t>(0);
  auto limit = limitValue ? integerOf(limitValue) : std::optional<int64_t>(0);
  if (!skip || *skip < 0 || !limit) {
    return ErrorReply(kBadValue, "find: 'skip' must be a non-negative integer and 'limit' an integer");
  }
  // A negative limit asks for one batch of at most that many documents.
  const bool single = truthy(bson::Lookup(cmd, "singleBatch")) || *limit < 0;
  // Taken in unsigned arithmetic, so a limit of -5 gives 5. A limit of 0 means no cap.
  const size_t magnitude = *limit < 0 ? size_t{0} - static_cast<size_t>(*limit) : static_cast<size_t>(*limit);
  const size_t cap = *limit == 0 ? SIZE_MAX : magnitude;

  static const std::vector<bson::D> none;
  const Collection* c = options_.Data.Find(db, *coll);
  const std::vector<bson::D>& stored = c ? c->Documents : none;
  std::vector<const bson::D*> docs;
  for (const auto& d : stored) {
    // An error from Matches on any stored document fails the whole find.
    auto m = Matches(d, *filter);
    if (!m.ok()) return ErrorReply(kBadValue, m.error().Message());
    if (*m) docs.push_back(&d);
  }
  if (auto s = SortDocuments(docs, *sort); !s) return ErrorReply(kBadValue, s.error().Message());
  // Skip first, then cap. With 10 matches, skip 3 and limit 4, the 4th to 7th sorted matches
  // remain.
  docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(*skip, docs.size())));
  if (docs.size() > cap) docs.resize(cap);

  size_t batch = static_cast<size_t>(options_.BatchSize);
  if (const bson::Value* b = bson::Lookup(cmd, "batchSize")) {
    auto n = integerOf(b);
    if (!n || *n < 0) return ErrorReply(kBadValue, "find: 'batchSize' must be a non-negative integer");
    // Unlike getMore, find takes a batchSize of 0 as given, making an empty first batch.
    batch = static_cast<size_t>(*n);
  }
  // A single batch is cut to the batch size, so cursorReply sends it all and leaves no cursor.
  if (single) docs.resize(std::min(docs.size(), batch));
  // The stored documents and the encoded ones share their positions.
  std::vector<size_t> order;
  order.reserve(docs.size());
  for (const bson::D* d : docs) order.push_back(static_cast<size_t>(d - stored.data()));
  return cursorReply(db + "." + *coll, *coll, storedDocuments(db, *coll), std::move(order), batch);
}

Backend::Reply Backend::remove(const std::string& db, const bson::D& cmd, ConnectionState&) {
  auto coll = collectionOf(cmd);
  if (!coll) return invalidNamespace(cmd);
  const bson::Value* deletes = bson::Lookup(cmd, "deletes");
  if (deletes == nullptr || !deletes->is<bson::Array>()) {
    return ErrorReply(kFailedToParse, "delete needs the array 'deletes'");
  }
  Collection* c = options_.Data.Find(db, *coll);
  int32_t removed = 0;
  for (const auto& deletion : deletes->as<bson::Array>()) {
    // A deletion that is not a document, or lacks q, fails. A missing limit reads as -1 and fails
    // too.
    const bson::Value* q = deletion.is<bson::D>() ? bson::Lookup(deletion.as<bson::D>(), "q") : nullptr;
    const bson::Value* limitValue = deletion.is<bson::D>() ? bson::Lookup(deletion.as<bson::D>(), "limit") : nullptr;
    const int64_t limit = integerOf(limitValue).value_or(-1);
    if (q == nullptr || !q->is<bson::D>() || (limit != 0 && limit != 1)) {
      return ErrorReply(kFailedToParse, "each delete needs a document 'q' and a 'limit' of 0 or 1");
    }
    // For an unknown collection every deletion is still checked, but nothing is removed and n is
    // 0.
    if (c == nullptr) continue;
    auto& docs = c->Documents;
    for (auto it = docs.begin(); it != docs.end();) {
      auto m = Matches(*it, q->as<bson::D>());
      if (!m.ok()) return ErrorReply(kBadValue, m.error().Message());
      if (!*m) {
        ++it;
        continue;
      }
      it = docs.erase(it);
      ++removed;
      // limit 1 removes the first match in stored order; limit 0 removes every match.
      if (limit == 1) break;
    }
  }
  // Re-encoded only when something was removed. Cursors opened earlier keep the snapshot they
  // hold.
  if (removed > 0) encoded_[{db, *coll}] = encodeAll(c->Documents);
  return okReply({{"n", removed}});
}

Backend::Reply Backend::repairCursor(const std::string& db, const bson::D& cmd, ConnectionState&) {
  // UnknownCommand is answered in Run; here only NotSupportedByEngine is refused.
  if (options_.Repair == RepairSupport::NotSupportedByEngine) {
    return ErrorReply(kCommandNotSupported, "repair iterator not supported");
  }
  auto coll = collectionOf(cmd);
  if (!coll) return invalidNamespace(cmd);
  const Collection* c = options_.Data.Find(db, *coll);
  if (c == nullptr) return ErrorReply(kNamespaceNotFound, format::Sprintf("no collection %s.%s", db, *coll));
  // Every document, in stored order.
  return cursorReply(db + "." + *coll, *coll, storedDocuments(db, *coll), allPositions(c->Documents.size()),
                     static_cast<size_t>(options_.BatchSize));
}

// ---- authentication --------------------------------------------------------

Backend::Reply Backend::saslStart(const std::string& db, const bson::D& cmd, ConnectionState& conn) {
  const bson::Value* mech = bson::Lookup(cmd, "mechanism");
  auto payload = payloadOf(cmd);
  if (mech == nullptr || !mech->is<std::string>() || !payload) {
    return ErrorReply(kFailedToParse, "saslStart needs a 'mechanism' string and a 'payload'");
  }
  const std::string& mechanism = mech->as<std::string>();
  if (!offers(mechanism)) {
    return ErrorReply(
        kMechanismUnavailable,
        format::Sprintf("mechanism %s is not offered by this server", mechanism));
  }
  // A fresh conversation per saslStart, stored only when the exchange goes on.
  SaslConversation conv;
  auto reply = auth_.Start(conv, db, mechanism, *payload);
  if (!reply.ok()) return authFailed();
  // An id is taken only after Start succeeds, so failed attempts use none.
  const int32_t id = conn.NextConversationId++;
  if (reply->Done) {
    // PLAIN ends here: the connection is logged in, and no conversation is kept.
    conn.LoggedIn = {conv.Database, conv.User};
    return saslReply(id, *reply);
  }
  conn.Conversations[id] = std::move(conv);
  return saslReply(id, *reply);
}

Backend::Reply Backend::saslContinue(const std::string&, const bson::D& cmd, ConnectionState& conn) {
  auto id = integerOf(bson::Lookup(cmd, "conversationId"));
  auto payload = payloadOf(cmd);
  if (!id || !payload) return ErrorReply(kFailedToParse, "saslContinue needs a 'conversationId' and a 'payload'");
  auto it = conn.Conversations.find(static_cast<int32_t>(*id));
  if (it == conn.Conversations.end()) return ErrorReply(kProtocolError, "no login conversation with this id");
  SaslConversation& conv = it->second;
  auto reply = auth_.Continue(conv, *payload, forgeSignature_);
  if (!reply.ok()) {
    // Any failed step discards the conversation, so the client must start a new one.
    conn.Conversations.erase(it);
    return authFailed();
  }
  // The connection is logged in once the SCRAM proof passes, before the client's final empty
  // message.
  if (conv.Authenticated()) conn.LoggedIn = {conv.Database, conv.User};
  bson::D out = saslReply(static_cast<int32_t>(*id), *reply);
  if (reply->Done) conn.Conversations.erase(it);
  return out;
}

Backend::Reply Backend::authenticate(const std::string& db, const bson::D& cmd, ConnectionState& conn) {
  const bson::Value* mech = bson::Lookup(cmd, "mechanism");
  // A missing or non-string mechanism becomes the empty string, which offers rejects unless that
  // string is listed.
  const std::string mechanism = mech && mech->is<std::string>() ? mech->as<std::string>() : "";
  if (!offers(mechanism)) {
    return ErrorReply(
        kMechanismUnavailable,
        format::Sprintf("mechanism %s is not offered by this server", mechanism));
  }
  if (mechanism != "QUARNBASE-X509") {
    return ErrorReply(kBadValue,
                      format::Sprintf("mechanism %s is spoken through saslStart, not authenticate", mechanism));
  }
  // The user is the certificate's subject; a named user must be that subject.
  if (!conn.ClientSubject) return ErrorReply(kAuthenticationFailed, "login failed: the connection has no client certificate");
  const bson::Value* user = bson::Lookup(cmd, "user");
  // The user field is optional; when given, it must be a string equal to the subject.
  if (user && (!user->is<std::string>() || user->as<std::string>() != *conn.ClientSubject)) {
    return ErrorReply(kAuthenticationFailed, "login failed: the user is not the client certificate's subject");
  }
  if (!auth_.HasCertificateUser(db, *conn.ClientSubject)) {
    return ErrorReply(kAuthenticationFailed,
                      format::Sprintf("login failed: no certificate user %s in %s", *conn.ClientSubject, db));
  }
  // The login holds for the database the command ran on.
  conn.LoggedIn = {db, *conn.ClientSubject};
  return okReply({{"dbname", db}, {"user", *conn.ClientSubject}});
}

}  // namespace qtools::testing
