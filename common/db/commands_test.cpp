// Session command helpers against the in-process stand-in server: the kind
// of server from its isMaster reply, the two capability probes, the query
// flags and their order, the data helpers, what a failed session or command
// gives back, the socket time-out each helper runs with, and many threads on
// one provider.
#include "common/db/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "common/db/db.h"
#include "quarnlink/conn.h"
#include "testing/quarnd/datafile.h"
#include "testing/quarnd/server.h"

namespace qtools::db {
namespace {

namespace quarnd = qtools::testing;
using bson::D;
using bson::Value;
using ::testing::ElementsAre;

constexpr const char* kData = R"(
databases:
  test:
    people:
      documents:
        - {_id: 1, name: Ann, age: 31}
        - {_id: 2, name: Bob, age: 25}
        - {_id: 3, name: Cid, age: 31}
        - {_id: 4, name: Dee, age: 40}
        - {_id: 5, name: Eve, age: 25}
    Zebra: {documents: [{_id: 1}]}
  other: {}
)";

// Server options with the test data, in batches of two so that a cursor
// over the people stays open after its first batch.
quarnd::Options serverOptions() {
  auto parsed = quarnd::ParseDataFile(kData);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  quarnd::Options options;
  if (parsed.ok()) options.Data = parsed->Data;
  options.BatchSize = 2;
  return options;
}

std::unique_ptr<quarnd::QuarndServer> startServer(quarnd::Options options) {
  auto server = std::make_unique<quarnd::QuarndServer>(std::move(options));
  auto st = server->Start();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return server;
}

// Options that reach `server` directly, with `extra` command-line arguments.
std::unique_ptr<options::ToolOptions> optionsFor(const quarnd::QuarndServer& server,
                                                 std::vector<std::string> extra = {}) {
  Init();
  auto opts = options::New("dbtest", "", {.Auth = true, .Connection = true, .Namespace = true});
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(server.Port())};
  args.insert(args.end(), extra.begin(), extra.end());
  EXPECT_TRUE(opts->Parse(args).ok());
  opts->Direct = true;
  return opts;
}

// A provider that reaches `server` directly, with `extra` command-line arguments.
std::unique_ptr<SessionProvider> providerFor(const quarnd::QuarndServer& server,
                                             std::vector<std::string> extra = {}) {
  auto provider = NewSessionProvider(*optionsFor(server, std::move(extra)));
  EXPECT_TRUE(provider.ok()) << provider.error().Message();
  return provider.ok() ? std::move(*provider) : nullptr;
}

// The commands named `name` that the server received, in order.
std::vector<D> received(const quarnd::QuarndServer& server, const std::string& name) {
  std::vector<D> out;
  for (const auto& c : server.ReceivedCommands()) {
    if (!c.Command.empty() && c.Command.front().Name == name) out.push_back(c.Command);
  }
  return out;
}

std::vector<std::string> fieldNames(const D& doc) {
  std::vector<std::string> names;
  for (const auto& e : doc) names.push_back(e.Name);
  return names;
}

std::vector<int32_t> idsOf(const std::vector<D>& docs) {
  std::vector<int32_t> ids;
  for (const auto& d : docs) ids.push_back(bson::Lookup(d, "_id")->as<int32_t>());
  return ids;
}

// ---- the kind of server and the write-command probe -------------------------

// The handshake of each case is a usable server; what the helpers read is
// the reply to their own isMaster command.
TEST(GetNodeType, KindFromTheIsMasterReply) {
  quarnd::Topology primary;
  primary.Role = quarnd::ServerRole::Primary;
  primary.SetName = "rs0";
  quarnd::Topology router;
  router.Role = quarnd::ServerRole::Router;
  struct Case {
    const char* name;
    quarnd::Topology topology;
    std::optional<D> reply;  // absent: the handshake's own reply
    NodeType kind;
  } cases[] = {
      {"standalone server", {}, std::nullopt, NodeType::Standalone},
      {"primary", primary, std::nullopt, NodeType::ReplSet},
      {"router", router, std::nullopt, NodeType::Quarns},
      {"hosts without setName", {}, D{{"hosts", bson::Array{"a:1"}}, {"ok", 1.0}}, NodeType::ReplSet},
      {"setName alone", {}, D{{"setName", "rs0"}, {"ok", 1.0}}, NodeType::ReplSet},
      {"set member with a router's msg", {}, D{{"msg", "isdbgrid"}, {"setName", "rs0"}, {"ok", 1.0}},
       NodeType::ReplSet},
      {"another msg", {}, D{{"msg", "isdbgrid2"}, {"ok", 1.0}}, NodeType::Standalone},
      {"msg that is no text", {}, D{{"msg", int32_t{1}}, {"ok", 1.0}}, NodeType::Standalone},
      {"only ok", {}, D{{"ok", 1.0}}, NodeType::Standalone},
  };
  for (const auto& c : cases) {
    auto options = serverOptions();
    options.InitialTopology = c.topology;
    options.IsMasterCommandReply = c.reply;
    auto server = startServer(std::move(options));
    auto provider = providerFor(*server);
    ASSERT_NE(provider, nullptr);

    auto kind = provider->GetNodeType();
    ASSERT_TRUE(kind.ok()) << c.name << ": " << kind.error().Message();
    EXPECT_EQ(*kind, c.kind) << c.name;
    auto replicaSet = provider->IsReplicaSet();
    auto quarns = provider->IsQuarns();
    ASSERT_TRUE(replicaSet.ok() && quarns.ok()) << c.name;
    EXPECT_EQ(*replicaSet, c.kind == NodeType::ReplSet) << c.name;
    EXPECT_EQ(*quarns, c.kind == NodeType::Quarns) << c.name;
  }
}

TEST(GetNodeType, KindsReadAsTheirTexts) {
  EXPECT_EQ(
      format::Sprintf("%v %v %v %v", NodeType::Standalone, NodeType::ReplSet, NodeType::Quarns, NodeType::Unknown),
      "standalone replset quarns unknown");
}

TEST(SupportsWriteCommands, NeedsOkAndWireVersionTwo) {
  struct Case {
    const char* name;
    std::optional<D> reply;  // absent: the handshake's own reply (wire version 6)
    bool supported;
    const char* error;  // the driver's error for a refused command; empty: none
  } cases[] = {
      {"handshake's reply", std::nullopt, true, ""},
      {"wire version 2", D{{"ok", 1.0}, {"maxWireVersion", int32_t{2}}}, true, ""},
      {"wire version 1", D{{"ok", 1.0}, {"maxWireVersion", int32_t{1}}}, false, ""},
      {"wire version 2 as a double", D{{"ok", int32_t{1}}, {"maxWireVersion", 2.0}}, true, ""},
      {"wire version 3 as int64", D{{"ok", int64_t{1}}, {"maxWireVersion", int64_t{3}}}, true, ""},
      {"no wire version", D{{"ok", 1.0}}, false, ""},
      {"wire version that is no number", D{{"ok", 1.0}, {"maxWireVersion", "7"}}, false, ""},
      {"ok 0", D{{"ok", 0.0}, {"errmsg", "not now"}, {"maxWireVersion", int32_t{7}}}, false, "not now"},
      {"ok 0 without a message", D{{"ok", int32_t{0}}, {"maxWireVersion", int32_t{7}}}, false,
       "command failed without an error message"},
  };
  for (const auto& c : cases) {
    auto options = serverOptions();
    options.IsMasterCommandReply = c.reply;
    auto server = startServer(std::move(options));
    auto provider = providerFor(*server);
    ASSERT_NE(provider, nullptr);
    auto supported = provider->SupportsWriteCommands();
    if (*c.error != '\0') {
      ASSERT_FALSE(supported.ok()) << c.name;
      EXPECT_EQ(supported.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(supported.ok()) << c.name << ": " << supported.error().Message();
    EXPECT_EQ(*supported, c.supported) << c.name;
    // The probe is the isMaster command on the admin database.
    const auto sent = server->ReceivedCommands().back();
    EXPECT_EQ(sent.Database, "admin") << c.name;
    EXPECT_EQ(sent.Command.front().Name, "isMaster") << c.name;
  }
}

// ---- the repair cursor probe ------------------------------------------------

TEST(SupportsRepairCursor, RecognisesTheTwoRefusalsAndTakesAnyOtherFailureAsSupport) {
  struct Case {
    const char* name;
    quarnd::RepairSupport support;
    quarnd::Fault fault;
    const char* collection;
    const char* error;  // empty: supported
  } cases[] = {
      {"supported", quarnd::RepairSupport::Supported, {}, "people", ""},
      {"old server", quarnd::RepairSupport::UnknownCommand, {}, "people",
       "--repair flag cannot be used on quarnbase versions before 2.7.8"},
      {"storage engine without it", quarnd::RepairSupport::NotSupportedByEngine, {}, "people",
       "--repair is not supported by the connected storage engine"},
      {"old server's text inside a longer one", quarnd::RepairSupport::Supported,
       {.Kind = quarnd::FaultKind::CommandError,
        .Command = "repairCursor",
        .ErrorMessage = "command failed: no such cmd: repairCursor (59)"},
       "people", "--repair flag cannot be used on quarnbase versions before 2.7.8"},
      {"engine's text inside a longer one", quarnd::RepairSupport::Supported,
       {.Kind = quarnd::FaultKind::CommandError,
        .Command = "repairCursor",
        .ErrorMessage = "exception: repair iterator not supported on this collection"},
       "people", "--repair is not supported by the connected storage engine"},
      {"any other failure", quarnd::RepairSupport::Supported,
       {.Kind = quarnd::FaultKind::CommandError, .Command = "repairCursor", .ErrorMessage = "cursor lost"}, "people",
       ""},
      {"missing collection", quarnd::RepairSupport::Supported, {}, "nothing", ""},
      {"cursor done in its first batch", quarnd::RepairSupport::Supported, {}, "Zebra", ""},
  };
  for (const auto& c : cases) {
    auto options = serverOptions();
    options.Repair = c.support;
    options.InitialFault = c.fault;
    auto server = startServer(std::move(options));
    auto provider = providerFor(*server);
    ASSERT_NE(provider, nullptr);
    auto supported = provider->SupportsRepairCursor("test", c.collection);
    if (*c.error != '\0') {
      ASSERT_FALSE(supported.ok()) << c.name;
      EXPECT_EQ(supported.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(supported.ok()) << c.name << ": " << supported.error().Message();
      EXPECT_TRUE(*supported) << c.name;
    }
    // The probe's cursor does not stay open on the server.
    EXPECT_EQ(server->OpenCursors(), 0u) << c.name;
    EXPECT_EQ(received(*server, "repairCursor").size(), 1u) << c.name;
  }
}

// ---- query flags ------------------------------------------------------------

// The flags reach the find command in the order snapshot, oplog replay; the
// prefetch flag makes the session ask for a next batch as soon as a result
// of the current one is taken; other bits change nothing.
TEST(ApplyFlags, AppliesEachBitAndNothingElse) {
  auto server = startServer(serverOptions());
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);
  struct Case {
    QueryFlags flags;
    std::vector<std::string> modes;  // mode fields of the find command, in order
    bool prefetch;
  } cases[] = {
      {0, {}, false},
      {Snapshot, {"snapshot"}, false},
      {LogReplay, {"oplogReplay"}, false},
      {Prefetch, {}, true},
      {Snapshot | LogReplay | Prefetch, {"snapshot", "oplogReplay"}, true},
      {8 | 16, {}, false},
  };
  for (const auto& c : cases) {
    auto session = provider->GetSession();
    ASSERT_TRUE(session.ok()) << session.error().Message();
    auto query = session->DB("test").C("people").Find(D{});
    EXPECT_EQ(&ApplyFlags(query, *session, c.flags), &query) << c.flags;
    D doc;
    ASSERT_TRUE(query.One(&doc).ok()) << c.flags;
    std::vector<std::string> modes;
    for (const auto& name : fieldNames(received(*server, "find").back())) {
      if (name == "snapshot" || name == "oplogReplay") modes.push_back(name);
    }
    EXPECT_EQ(modes, c.modes) << c.flags;

    const size_t getMoresBefore = received(*server, "getMore").size();
    auto cursor = session->DB("test").C("people").Repair();
    ASSERT_TRUE(cursor.Next(&doc)) << c.flags;
    EXPECT_EQ(received(*server, "getMore").size() - getMoresBefore, c.prefetch ? 1u : 0u) << c.flags;
    EXPECT_TRUE(cursor.Close().ok());
  }
}

// ---- data helpers -----------------------------------------------------------

TEST(FindOne, SortsSkipsAndReadsWithTheFlags) {
  auto server = startServer(serverOptions());
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);
  struct Case {
    const char* name;
    std::string database;
    std::string collection;
    int64_t skip;
    D query;
    std::vector<std::string> sort;
    QueryFlags flags;
    const char* found;  // the name found; empty: the error below
    const char* error;
  } cases[] = {
      {"first match by a descending key", "test", "people", 0, D{{"age", int32_t{31}}}, {"-name"}, 0, "Cid", ""},
      {"after skipping one", "test", "people", 1, D{{"age", int32_t{31}}}, {"-name"}, 0, "Ann", ""},
      {"age, then descending id", "test", "people", 0, D{}, {"age", "-_id"}, 0, "Eve", ""},
      {"age, then id", "test", "people", 0, D{}, {"age", "_id"}, 0, "Bob", ""},
      {"id, then age", "test", "people", 0, D{}, {"_id", "age"}, 0, "Ann", ""},
      {"default database", "", "people", 2, D{}, {"name"}, Snapshot | LogReplay, "Cid", ""},
      {"skipped past the last match", "test", "people", 2, D{{"age", int32_t{31}}}, {}, 0, "", "not found"},
      {"no match", "test", "people", 0, D{{"age", int32_t{99}}}, {}, 0, "", "not found"},
      {"missing collection", "test", "nothing", 0, D{}, {}, 0, "", "not found"},
      {"negative skip", "test", "people", -1, D{}, {}, 0, "",
       "find: 'skip' must be a non-negative integer and 'limit' an integer"},
      {"sort key without a field", "test", "people", 0, D{}, {"-"}, 0, "", "sort key \"-\" names no field"},
  };
  for (const auto& c : cases) {
    D doc;
    auto st = provider->FindOne(c.database, c.collection, c.skip, c.query, c.sort, &doc, c.flags);
    if (*c.found == '\0') {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(*bson::Lookup(doc, "name"), Value(c.found)) << c.name;
  }
  // The flags of the default-database case went with its find command.
  const auto finds = received(*server, "find");
  const auto withModes = std::find_if(finds.begin(), finds.end(),
                                      [](const D& f) { return bson::Lookup(f, "snapshot") != nullptr; });
  ASSERT_NE(withModes, finds.end());
  EXPECT_EQ(*bson::Lookup(*withModes, "oplogReplay"), Value(true));
  EXPECT_EQ(*bson::Lookup(*withModes, "skip"), Value(int64_t{2}));
}

TEST(Remove, DeletesEveryMatch) {
  auto server = startServer(serverOptions());
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);
  ASSERT_TRUE(provider->Remove("test", "people", D{{"age", int32_t{25}}}).ok());
  EXPECT_THAT(idsOf(server->Documents("test", "people")), ElementsAre(1, 3, 4));
  // Nothing matching and a missing collection are no errors.
  ASSERT_TRUE(provider->Remove("test", "people", D{{"age", int32_t{25}}}).ok());
  ASSERT_TRUE(provider->Remove("test", "nothing", D{}).ok());
  // The default database; an empty selector matches every document.
  ASSERT_TRUE(provider->Remove("", "Zebra", D{}).ok());
  EXPECT_TRUE(server->Documents("test", "Zebra").empty());
  // The server's refusal passes through.
  auto refused = provider->Remove("test", "people", D{{"age", D{{"$where", "1"}}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "unsupported query operator $where");
  EXPECT_THAT(idsOf(server->Documents("test", "people")), ElementsAre(1, 3, 4));
}

TEST(Run, RunsOnTheGivenDatabase) {
  auto server = startServer(serverOptions());
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);
  D reply;
  ASSERT_TRUE(provider->Run(D{{"listCollections", int32_t{1}}, {"cursor", D{}}}, &reply, "test").ok());
  EXPECT_NE(bson::Lookup(reply, "cursor"), nullptr);
  ASSERT_TRUE(provider->Run("isMaster", &reply, "").ok());  // a name, on the default database
  EXPECT_EQ(*bson::Lookup(reply, "ismaster"), Value(true));
  auto refused = provider->Run("noSuchThing", &reply, "test");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "no such cmd: noSuchThing");

  std::vector<std::string> databases;
  for (const auto& c : server->ReceivedCommands()) {
    const std::string& name = c.Command.front().Name;
    if (name == "listCollections" || name == "noSuchThing" || (name == "isMaster" && c.Database != "admin")) {
      databases.push_back(c.Database);
    }
  }
  EXPECT_THAT(databases, ElementsAre("test", "test", "test"));
}

TEST(Listings, DatabaseAndCollectionNames) {
  auto server = startServer(serverOptions());
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);
  auto databases = provider->DatabaseNames();
  ASSERT_TRUE(databases.ok()) << databases.error().Message();
  EXPECT_THAT(*databases, ElementsAre("other", "test"));
  for (const char* database : {"test", ""}) {
    auto collections = provider->CollectionNames(database);
    ASSERT_TRUE(collections.ok()) << collections.error().Message();
    EXPECT_THAT(*collections, ElementsAre("Zebra", "people"));
  }
  auto none = provider->CollectionNames("other");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// ---- failures ---------------------------------------------------------------

// Every helper hands back the session provider's error when no session can
// be had (here the login is refused, which fails the dial), and no other result.
TEST(SessionCommands, FailedSessionGivesGetSessionsError) {
  auto options = serverOptions();
  options.Users = {quarnd::User{.Name = "ann", .Password = "pencil"}};
  auto server = startServer(std::move(options));
  auto provider = providerFor(*server, {"-u", "ann", "-p", "crayon"});
  ASSERT_NE(provider, nullptr);
  auto session = provider->GetSession();
  ASSERT_FALSE(session.ok());
  const std::string expected = session.error().Message();
  EXPECT_TRUE(expected.starts_with("error connecting to db server: ")) << expected;

  auto message = [](const auto& result) { return result.ok() ? std::string("(no error)") : result.error().Message(); };
  D doc;
  const std::pair<const char*, std::string> calls[] = {
      {"Remove", message(provider->Remove("test", "people", D{}))},
      {"Run", message(provider->Run("isMaster", &doc, "admin"))},
      {"DatabaseNames", message(provider->DatabaseNames())},
      {"CollectionNames", message(provider->CollectionNames("test"))},
      {"GetNodeType", message(provider->GetNodeType())},
      {"IsReplicaSet", message(provider->IsReplicaSet())},
      {"IsQuarns", message(provider->IsQuarns())},
      {"SupportsRepairCursor", message(provider->SupportsRepairCursor("test", "people"))},
      {"SupportsWriteCommands", message(provider->SupportsWriteCommands())},
      {"FindOne", message(provider->FindOne("test", "people", 0, D{}, {}, &doc, 0))},
  };
  for (const auto& [name, got] : calls) EXPECT_EQ(got, expected) << name;
  EXPECT_EQ(server->Documents("test", "people").size(), 5u);
}

// A connection that fails under the isMaster command leaves the kind
// undetermined: the driver's error comes back, and the two questions built
// on the kind answer with an error too.
TEST(SessionCommands, ConnectionLostUnderIsMaster) {
  auto server = startServer(serverOptions());
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);
  ASSERT_TRUE(provider->GetSession().ok());  // dialed: the handshake is behind us
  server->SetFault({.Kind = quarnd::FaultKind::Close, .Command = "isMaster"});
  auto kind = provider->GetNodeType();
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().Message(), format::Sprintf("connection to %s was closed by the server", server->Address()));
  EXPECT_FALSE(provider->IsReplicaSet().ok());
  EXPECT_FALSE(provider->IsQuarns().ok());
}

// A listing waits without a time-out for as long as the server takes, and
// fails, rather than waiting for ever, once the server goes away.
TEST(SessionCommands, StalledListingFailsOnceTheServerIsGone) {
  auto server = startServer(serverOptions());
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);
  ASSERT_TRUE(provider->GetSession().ok());
  server->SetFault({.Kind = quarnd::FaultKind::Stall, .Command = "listDatabases"});
  auto listing = std::async(std::launch::async, [&] { return provider->DatabaseNames(); });
  server->Stop();
  EXPECT_FALSE(listing.get().ok());
}

// ---- socket time-outs -------------------------------------------------------

//! The master session's time-out in the time-out test: long enough that a
//! deadline it sets is told apart from every other.
constexpr auto kMasterTimeout = std::chrono::hours(1);

//! The deadlines of the reads that the test's thread makes through the
//! connections of a DeadlineLoggingConnector.
class ReadDeadlines {
 public:
  void Add(quarnlink::Deadline deadline) {
    // The driver's probes of the servers read on threads of their own.
    if (std::this_thread::get_id() != thread_) return;
    std::lock_guard<std::mutex> lock(mu_);
    deadlines_.push_back(deadline);
  }
  /// The deadlines added since the last call, in order.
  std::vector<quarnlink::Deadline> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(deadlines_, {});
  }

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::vector<quarnlink::Deadline> deadlines_;
};

//! A TCP connection that logs the deadline of each read.
class DeadlineLoggingConn : public quarnlink::Conn {
 public:
  DeadlineLoggingConn(std::unique_ptr<quarnlink::Conn> conn, std::shared_ptr<ReadDeadlines> log)
      : conn_(std::move(conn)), log_(std::move(log)) {}
  Result<size_t> Read(char* buf, size_t n, quarnlink::Deadline deadline) override {
    log_->Add(deadline);
    return conn_->Read(buf, n, deadline);
  }
  Status Write(std::string_view data, quarnlink::Deadline deadline) override { return conn_->Write(data, deadline); }
  void Close() override { conn_->Close(); }
  void Shutdown() override { conn_->Shutdown(); }

 private:
  std::unique_ptr<quarnlink::Conn> conn_;
  std::shared_ptr<ReadDeadlines> log_;
};

//! The plain connector with kMasterTimeout, dialing DeadlineLoggingConns.
class DeadlineLoggingConnector : public DBConnector {
 public:
  explicit DeadlineLoggingConnector(std::shared_ptr<ReadDeadlines> log) : log_(std::move(log)) {}
  Status Configure(const options::ToolOptions& opts, const std::string& password) override {
    info_ = dialDescription(opts, password, kMasterTimeout);
    info_.DialServer = [log = log_](const quarnlink::ServerAddr& addr) -> Result<std::unique_ptr<quarnlink::Conn>> {
      auto conn = quarnlink::DialTCP(addr, quarnlink::DeadlineAfter(PlainDialTimeout));
      if (!conn.ok()) return conn.error();
      return std::unique_ptr<quarnlink::Conn>(std::make_unique<DeadlineLoggingConn>(std::move(*conn), log));
    };
    return {};
  }
  Result<quarnlink::Session> GetNewSession() override { return quarnlink::DialWithInfo(info_); }

 private:
  std::shared_ptr<ReadDeadlines> log_;
  quarnlink::DialInfo info_;
};

// The socket time-out that a call made between `start` and `end` ran with,
// told by the deadline of the first read of its reply: "none", "master's",
// or "other" (later reads of a reply are bounded by the reply gap).
std::string socketTimeout(const std::vector<quarnlink::Deadline>& reads, quarnlink::Deadline start,
                          quarnlink::Deadline end) {
  if (reads.empty()) return "no read";
  if (reads.front() == quarnlink::kNoDeadline) return "none";
  if (reads.front() >= start + kMasterTimeout && reads.front() <= end + kMasterTimeout) return "master's";
  return "other";
}

// The data helpers keep the master session's socket time-out; the listings
// and the probes of the server wait without one for as long as the server
// takes.
TEST(SessionCommands, SocketTimeOutOfEachHelper) {
  auto server = startServer(serverOptions());
  auto deadlines = std::make_shared<ReadDeadlines>();
  auto connector = std::make_unique<DeadlineLoggingConnector>(deadlines);
  ASSERT_TRUE(connector->Configure(*optionsFor(*server), "").ok());
  SessionProvider provider(std::move(connector));
  ASSERT_TRUE(provider.GetSession().ok());

  D doc;
  struct Case {
    std::string helper;
    std::function<bool()> call;  // whether the helper succeeded
    std::string timeout;
  } cases[] = {
      {"Remove", [&] { return provider.Remove("test", "people", D{{"_id", Value(int32_t{99})}}).ok(); }, "master's"},
      {"Run", [&] { return provider.Run("isMaster", &doc, "admin").ok(); }, "master's"},
      {"FindOne", [&] { return provider.FindOne("test", "people", 0, D{}, {}, &doc, 0).ok(); }, "master's"},
      {"DatabaseNames", [&] { return provider.DatabaseNames().ok(); }, "none"},
      {"CollectionNames", [&] { return provider.CollectionNames("test").ok(); }, "none"},
      {"GetNodeType", [&] { return provider.GetNodeType().ok(); }, "none"},
      {"IsReplicaSet", [&] { return provider.IsReplicaSet().ok(); }, "none"},
      {"IsQuarns", [&] { return provider.IsQuarns().ok(); }, "none"},
      {"SupportsRepairCursor", [&] { return provider.SupportsRepairCursor("test", "people").ok(); }, "none"},
      {"SupportsWriteCommands", [&] { return provider.SupportsWriteCommands().ok(); }, "none"},
  };
  for (const auto& c : cases) {
    deadlines->Take();
    const auto start = quarnlink::Clock::now();
    EXPECT_TRUE(c.call()) << c.helper;
    EXPECT_EQ(socketTimeout(deadlines->Take(), start, quarnlink::Clock::now()), c.timeout) << c.helper;
  }
}

// ---- threads ----------------------------------------------------------------

TEST(SessionCommands, ManyThreadsOnOneProvider) {
  auto options = serverOptions();
  options.InitialTopology.Role = quarnd::ServerRole::Router;
  auto server = startServer(std::move(options));
  auto provider = providerFor(*server);
  ASSERT_NE(provider, nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::future<std::vector<std::string>>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&provider] {
      std::vector<std::string> failures;
      auto check = [&failures](bool good, const std::string& what) {
        if (!good) failures.push_back(what);
      };
      for (int round = 0; round < kRounds; ++round) {
        auto kind = provider->GetNodeType();
        check(kind.ok() && *kind == NodeType::Quarns, "GetNodeType");
        auto names = provider->CollectionNames("test");
        check(names.ok() && *names == std::vector<std::string>{"Zebra", "people"}, "CollectionNames");
        D doc;
        auto found = provider->FindOne("test", "people", round % 5, D{}, {"_id"}, &doc, Snapshot | Prefetch);
        check(found.ok() && *bson::Lookup(doc, "_id") == Value(int32_t{round % 5 + 1}), "FindOne");
        auto repair = provider->SupportsRepairCursor("test", "people");
        check(repair.ok() && *repair, "SupportsRepairCursor");
        auto writes = provider->SupportsWriteCommands();
        check(writes.ok() && *writes, "SupportsWriteCommands");
        auto databases = provider->DatabaseNames();
        check(databases.ok() && *databases == std::vector<std::string>{"other", "test"}, "DatabaseNames");
      }
      return failures;
    }));
  }
  for (auto& w : workers) EXPECT_THAT(w.get(), ::testing::IsEmpty());
  EXPECT_EQ(server->OpenCursors(), 0u);
}

}  // namespace
}  // namespace qtools::db
