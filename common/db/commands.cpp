// The session command helpers of SessionProvider (declared in db.h) and
// ApplyFlags: one-shot pieces of server work, each on a session copy of its
// own that is closed however the helper ends.
#include "common/db/commands.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "common/db/db.h"
#include "common/util/util.h"

namespace qtools::db {

namespace {

// Texts of a repair cursor's error by which a server says it has no such cursor.
constexpr std::string_view kRepairCommandUnknown = "no such cmd: repairCursor";
constexpr std::string_view kRepairIteratorUnsupported = "repair iterator not supported";

//! Whether a helper's session copy keeps the socket time-out of the master session.
enum class SocketTimeout { Inherited, None };

//! Closes a session copy when the helper that took it returns.
class CopyCloser {
 public:
  explicit CopyCloser(quarnlink::Session& copy) : copy_(copy) {}
  ~CopyCloser() { copy_.Close(); }
  CopyCloser(const CopyCloser&) = delete;
  CopyCloser& operator=(const CopyCloser&) = delete;

 private:
  quarnlink::Session& copy_;
};

// Runs `work` on a new copy of the master session; a copy that cannot be
// taken gives GetSession's error unchanged.
template <typename Work>
auto onSessionCopy(SessionProvider& provider, SocketTimeout timeout, Work work)
    -> decltype(work(std::declval<quarnlink::Session&>())) {
  auto copy = provider.GetSession();
  if (!copy.ok()) return copy.error();
  CopyCloser closer(*copy);
  if (timeout == SocketTimeout::None) copy->SetSocketTimeout(std::chrono::nanoseconds(0));
  return work(*copy);
}

// The reply of {isMaster: 1} on the admin database.
Result<bson::D> isMaster(quarnlink::Session& session) {
  bson::D reply;
  if (auto st = session.Run(bson::D{{"isMaster", bson::Value(int32_t{1})}}, &reply); !st) return st.error();
  return reply;
}

// An integer field of a reply; a missing or non-numeric one reads as 0.
int64_t integerField(const bson::D& reply, std::string_view name) {
  const bson::Value* v = bson::Lookup(reply, name);
  if (v == nullptr) return 0;
  auto n = util::ToInt64()(*v);
  return n.ok() ? n->as<int64_t>() : 0;
}

NodeType nodeTypeOf(const bson::D& isMasterReply) {
  if (bson::Lookup(isMasterReply, "setName") != nullptr || bson::Lookup(isMasterReply, "hosts") != nullptr) {
    return NodeType::ReplSet;
  }
  const bson::Value* msg = bson::Lookup(isMasterReply, "msg");
  if (msg != nullptr && msg->is<std::string>() && msg->as<std::string>() == "isdbgrid") return NodeType::Quarns;
  return NodeType::Standalone;
}

}  // namespace

std::string FormatValue(NodeType kind) {
  switch (kind) {
    case NodeType::Standalone: return "standalone";
    case NodeType::ReplSet: return "replset";
    case NodeType::Quarns: return "quarns";
    case NodeType::Unknown: return "unknown";
  }
  return "unknown";
}

quarnlink::Query& ApplyFlags(quarnlink::Query& query, quarnlink::Session& session, QueryFlags flags) {
  if (flags & Snapshot) query.Snapshot();
  if (flags & LogReplay) query.LogReplay();
  if (flags & Prefetch) session.SetPrefetch(1.0);
  return query;
}

Status SessionProvider::Remove(const std::string& database, const std::string& collection, const bson::D& selector) {
  return onSessionCopy(*this, SocketTimeout::Inherited, [&](quarnlink::Session& s) -> Status {
    // How many documents went is of no interest to the callers.
    auto removed = s.DB(database).C(collection).RemoveAll(selector);
    if (!removed.ok()) return removed.error();
    return {};
  });
}

Status SessionProvider::Run(const bson::Value& command, bson::D* result, const std::string& database) {
  return onSessionCopy(*this, SocketTimeout::Inherited,
                       [&](quarnlink::Session& s) { return s.DB(database).Run(command, result); });
}

Result<std::vector<std::string>> SessionProvider::DatabaseNames() {
  return onSessionCopy(*this, SocketTimeout::None, [](quarnlink::Session& s) { return s.DatabaseNames(); });
}

Result<std::vector<std::string>> SessionProvider::CollectionNames(const std::string& database) {
  return onSessionCopy(*this, SocketTimeout::None,
                       [&](quarnlink::Session& s) { return s.DB(database).CollectionNames(); });
}

Result<NodeType> SessionProvider::GetNodeType() {
  return onSessionCopy(*this, SocketTimeout::None, [](quarnlink::Session& s) -> Result<NodeType> {
    auto reply = isMaster(s);
    if (!reply.ok()) return reply.error();
    return nodeTypeOf(*reply);
  });
}

Result<bool> SessionProvider::IsReplicaSet() {
  auto kind = GetNodeType();
  if (!kind.ok()) return kind.error();
  return *kind == NodeType::ReplSet;
}

Result<bool> SessionProvider::IsQuarns() {
  auto kind = GetNodeType();
  if (!kind.ok()) return kind.error();
  return *kind == NodeType::Quarns;
}

Result<bool> SessionProvider::SupportsRepairCursor(const std::string& database, const std::string& collection) {
  return onSessionCopy(*this, SocketTimeout::None, [&](quarnlink::Session& s) -> Result<bool> {
    auto cursor = s.DB(database).C(collection).Repair();
    bson::D first;
    cursor.Next(&first);
    const Status err = cursor.Err();
    // Only the server cursor is given up here; its error was read above.
    (void)cursor.Close();
    if (err.ok()) return true;
    const std::string& text = err.error().Message();
    if (text.find(kRepairCommandUnknown) != std::string::npos) {
      return Error("--repair flag cannot be used on quarnbase versions before 2.7.8");
    }
    if (text.find(kRepairIteratorUnsupported) != std::string::npos) {
      return Error("--repair is not supported by the connected storage engine");
    }
    // Any other failure of the cursor still shows that the server knows it.
    return true;
  });
}

Result<bool> SessionProvider::SupportsWriteCommands() {
  return onSessionCopy(*this, SocketTimeout::None, [](quarnlink::Session& s) -> Result<bool> {
    auto reply = isMaster(s);
    if (!reply.ok()) return reply.error();
    // The driver reports a reply whose "ok" is not 1 as the command's error,
    // so a reply that arrives here has "ok" 1.
    return integerField(*reply, "maxWireVersion") >= 2;
  });
}

Status SessionProvider::FindOne(const std::string& database, const std::string& collection, int64_t skip,
                                const bson::D& query, const std::vector<std::string>& sort, bson::D* result,
                                QueryFlags flags) {
  return onSessionCopy(*this, SocketTimeout::Inherited, [&](quarnlink::Session& s) {
    auto q = s.DB(database).C(collection).Find(query);
    q.Sort(sort).Skip(skip);
    return ApplyFlags(q, s, flags).One(result);
  });
}

}  // namespace qtools::db
