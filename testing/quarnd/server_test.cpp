// The stand-in server seen through a raw socket and the driver's framing
// functions: the handshake in each role, framing by wire version, every
// command's reply shape, authentication, and each fault.
#include "testing/quarnd/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>

#include "quarnlink/bson/codec.h"
#include "quarnlink/scram.h"
#include "quarnlink/wire.h"
#include "testing/quarnd/datafile.h"

namespace qtools::testing {
namespace {

namespace wire = quarnlink::wire;
namespace scram = quarnlink::scram;
using ::testing::ElementsAre;

// Shared test data in the data-file format. There are three users: ann with no database or
// mechanisms listed, b,o=b in test with SCRAM-SHA-256 only, and pat in $external with PLAIN. The
// five people have ages 31, 25, 31, 40 and 25, and the find, delete and sample tests count on
// those values. The second index has no name, and system.indexes and other hold no documents.
constexpr const char* kData = R"(
users:
  - {user: ann, password: "pencil"}
  - {db: test, user: "b,o=b", password: "IX", mechanisms: [SCRAM-SHA-256]}
  - {db: $external, user: pat, password: plainpw, mechanisms: [PLAIN]}
databases:
  test:
    people:
      documents:
        - {_id: 1, name: Ann, age: 31}
        - {_id: 2, name: Bob, age: 25}
        - {_id: 3, name: Cid, age: 31}
        - {_id: 4, name: Dee, age: 40}
        - {_id: 5, name: Eve, age: 25}
      indexes:
        - {name: home_2dsphere, key: {home: 2dsphere}}
        - {key: {loc: 2d, age: -1}}
    system.indexes: {}
  other: {}
)";

// Each call parses kData again and returns its store by value, so each server that is started gets
// a fresh copy of the data.
Store testData() {
  auto parsed = ParseDataFile(kData);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed->Data;
}

// Parses the same text again and keeps only the users list, which AuthTest passes to the server
// alongside testData().
std::vector<User> testUsers() { return ParseDataFile(kData)->Users; }

//! A bare client socket that frames requests with the wire functions.
class RawClient {
 public:
  // The receive time-out applies to every recv on this socket, so readUpTo and closedByPeer return
  // within timeoutMillis even when the server stays silent; for example, 200 gives timeval {0,
  // 200000} and 5000 gives {5, 0}.
  explicit RawClient(uint16_t port, int timeoutMillis = 5000) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // A failed connect is not asserted here; connected() reports it, and StartAndStop uses that to
    // check that a stopped server refuses connections.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }

  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL stops a write to a connection the server has already closed from raising
    // SIGPIPE, and the whole buffer must go out in a single call or the test fails.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads up to `n` bytes; fewer when the peer closes or the read times out.
  std::string readUpTo(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      // A result of 0 means end of file and a negative one means an error or the receive time-out;
      // either ends the loop, keeping whatever arrived before it.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // One whole message as the header's length says (the header alone when
  // the length is unusable).
  std::string readMessage() {
    // The header is the fixed 16 bytes; a short read is returned as it is, so after a time-out the
    // caller sees an empty or partial string instead of blocking.
    std::string head = readUpTo(16);
    if (head.size() < 16) return head;
    auto h = wire::DecodeHeader(head);
    if (!h.ok()) return head;
    // The rest of the message is the header's MessageLength minus the 16 header bytes already
    // read.
    return head + readUpTo(static_cast<size_t>(h->MessageLength) - 16);
  }

  // Whether the server has closed the connection (a read returns end of file).
  bool closedByPeer() {
    char c;
    // recv returns 0 only at end of file; a time-out gives -1, so a connection that is stalled but
    // still open reads as not closed.
    return recv(fd_, &c, 1, 0) == 0;
  }

  // Request ids start at 1 and go up by one for each request, and lastId is the value each reply's
  // ResponseTo is checked against.
  int32_t nextId() { return ++lastId_; }
  int32_t lastId() const { return lastId_; }

  // Sends cmd as an OP_QUERY on db.$cmd and returns the single reply document. It returns an empty
  // document when the reply does not decode or does not hold exactly one document.
  bson::D query(const std::string& db, const bson::D& cmd, int32_t flags = 0) {
    wire::Query q;
    q.Flags = flags;
    q.FullCollectionName = db + ".$cmd";
    q.Document = cmd;
    send(wire::EncodeQuery(nextId(), q));
    std::string bytes = readMessage();
    auto h = wire::DecodeHeader(bytes);
    EXPECT_TRUE(h.ok());
    // This checks that the reply answers this request rather than an earlier one on the same
    // connection.
    EXPECT_EQ(h->ResponseTo, lastId_);
    auto reply = wire::DecodeReply(bytes);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().Message());
    if (!reply.ok() || reply->Documents.size() != 1) return {};
    return reply->Documents[0];
  }

  // $db goes in as the last field of the body, and OP_MSG needs it from wire version 6 on;
  // FramingFollowsTheWireVersion shows a body without it being refused.
  bson::D msg(const std::string& db, bson::D cmd) {
    cmd.push_back({"$db", db});
    wire::Msg m;
    m.Body = std::move(cmd);
    send(wire::EncodeMsg(nextId(), 0, m));
    return readMsgReply();
  }

  // This is separate from msg so that tests which send hand-built OP_MSG frames, such as ones with
  // sequences or without $db, can still read the reply and check it against the last id.
  bson::D readMsgReply() {
    std::string bytes = readMessage();
    auto h = wire::DecodeHeader(bytes);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) return {};
    EXPECT_EQ(h->ResponseTo, lastId_);
    auto reply = wire::DecodeMsg(bytes);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().Message());
    // A reply that does not decode gives an empty document, so later field lookups read the
    // missing-value marker instead of failing in a cast.
    return reply.ok() ? reply->Body : bson::D{};
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int32_t lastId_ = 0;
};

// Walks a dotted path one segment at a time. "cursor.ns" looks up cursor, requires it to be a
// document, then looks up ns inside it. A missing segment, or a non-document in the middle, gives
// the shared Undefined value, and tests compare against that to mean the field is absent.
const bson::Value& field(const bson::D& doc, std::string_view path) {
  // This is static so that the reference returned for a missing field stays valid after the
  // function returns.
  static const bson::Value missing = bson::Undefined{};
  const bson::D* d = &doc;
  while (true) {
    size_t dot = path.find('.');
    const bson::Value* v = bson::Lookup(*d, path.substr(0, dot));
    if (v == nullptr) return missing;
    if (dot == std::string_view::npos) return *v;
    if (!v->is<bson::D>()) return missing;
    d = &v->as<bson::D>();
    path = path.substr(dot + 1);
  }
}

// The expected value is the double 1.0, the form of ok that the tests expect in successful
// replies.
bool isOk(const bson::D& reply) { return field(reply, "ok") == bson::Value(1.0); }

std::string errmsg(const bson::D& reply) {
  const bson::Value& v = field(reply, "errmsg");
  // When errmsg is missing or is not a string, the whole formatted reply is returned instead, so a
  // failed comparison shows what actually came back.
  return v.is<std::string>() ? v.as<std::string>() : "(no errmsg: " + bson::FormatValue(reply) + ")";
}

int32_t code(const bson::D& reply) {
  const bson::Value& v = field(reply, "code");
  // -1 stands for a missing or non-int32 code, and it differs from every code the tests expect.
  return v.is<int32_t>() ? v.as<int32_t>() : -1;
}

// which is firstBatch for the reply that opens a cursor and nextBatch for getMore replies. A
// missing cursor, or a batch that is not an array, gives an empty vector, so error replies read as
// empty batches.
std::vector<bson::D> batch(const bson::D& reply, const char* which = "firstBatch") {
  std::vector<bson::D> out;
  const bson::Value& v = field(reply, std::string("cursor.") + which);
  if (!v.is<bson::Array>()) return out;
  for (const auto& e : v.as<bson::Array>()) out.push_back(e.as<bson::D>());
  return out;
}

std::vector<std::string> names(const std::vector<bson::D>& docs, const char* key = "name") {
  std::vector<std::string> out;
  // Each document must hold the key as a string, because as<std::string> is applied without a
  // check.
  for (const auto& d : docs) out.push_back(field(d, key).as<std::string>());
  return out;
}

// The id is read as int64, because cursor ids use all 64 bits, as CursorsBatchGetMoreAndKill
// checks.
int64_t cursorId(const bson::D& reply) { return field(reply, "cursor.id").as<int64_t>(); }

//! A started server with the test data and no users.
class ServerTest : public ::testing::Test {
 protected:
  // Assigning to server_ destroys any earlier server, so tests such as RepairCursorInEachMode can
  // start a differently configured server for each case.
  void start(Options options) {
    server_ = std::make_unique<QuarndServer>(std::move(options));
    auto st = server_->Start();
    // An ASSERT inside a void helper only leaves the helper, not the test.
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void startDefault() {
    Options o;
    o.Data = testData();
    start(std::move(o));
  }
  std::unique_ptr<QuarndServer> server_;
};

// ---- handshake and framing -------------------------------------------------

TEST_F(ServerTest, HandshakeInEachRole) {
  startDefault();
  const std::string me = server_->Address();
  // Each case sets a topology, opens a fresh connection and checks named fields of its isMaster
  // reply. An Undefined value means the field must be absent, because field() returns Undefined
  // for a missing key.
  struct Case {
    Topology topology;
    std::vector<std::pair<std::string, bson::Value>> expect;  // field, value (Undefined: absent)
  };
  // The cases show that the third value is the maximum wire version. The primary's primary and me
  // fields are expected to be the server's own address, while the secondary names both explicitly.
  Topology primary{ServerRole::Primary, 0, 7, "rs0", {"a:1", "b:2"}, {"p:3"}, "", "", bson::D{{"dc", "east"}}};
  Topology secondary{ServerRole::Secondary, 0, 5, "rs0", {"a:1"}, {}, "a:1", "b:2", {}};
  Topology router{ServerRole::Router, 0, 6, "", {}, {}, "", "", {}};
  // The default Topology answers as a standalone server: ismaster is true, there are no
  // replica-set fields, the wire versions run from 0 to 6, and the size limits are reported.
  const Case cases[] = {
      {Topology{},
       {{"ismaster", true},
        {"secondary", bson::Undefined{}},
        {"setName", bson::Undefined{}},
        {"msg", bson::Undefined{}},
        {"maxWireVersion", int32_t{6}},
        {"minWireVersion", int32_t{0}},
        {"maxMessageSizeBytes", int32_t{48000000}},
        {"maxBsonObjectSize", int32_t{16777216}},
        {"ok", 1.0}}},
      {primary,
       {{"ismaster", true},
        {"secondary", false},
        {"setName", "rs0"},
        {"hosts", bson::Array{"a:1", "b:2"}},
        {"passives", bson::Array{"p:3"}},
        {"primary", me},
        {"me", me},
        {"tags", bson::D{{"dc", "east"}}},
        {"maxWireVersion", int32_t{7}}}},
      {secondary,
       {{"ismaster", false},
        {"secondary", true},
        {"setName", "rs0"},
        {"primary", "a:1"},
        {"me", "b:2"},
        {"passives", bson::Undefined{}},
        {"tags", bson::Undefined{}},
        {"maxWireVersion", int32_t{5}}}},
      {router, {{"ismaster", true}, {"msg", "isdbgrid"}, {"setName", bson::Undefined{}}, {"hosts", bson::Undefined{}}}},
  };
  // A new client is opened after each SetTopology, so every handshake is the first request on its
  // connection and reflects the role just set.
  for (const auto& c : cases) {
    server_->SetTopology(c.topology);
    RawClient client(server_->Port());
    bson::D reply = client.query("admin", {{"isMaster", int32_t{1}}});
    for (const auto& [name, value] : c.expect) {
      EXPECT_EQ(field(reply, name), value) << name << " in " << bson::FormatValue(reply);
    }
  }
}

// A configured isMaster reply answers the command on a connection after its
// handshake; every connection's handshake still gets the usable reply.
TEST_F(ServerTest, IsMasterCommandReplyFollowsTheHandshake) {
  Options o;
  o.InitialTopology.MaxWireVersion = 5;
  o.IsMasterCommandReply = bson::D{{"maxWireVersion", int32_t{1}}, {"ok", 1.0}};
  start(std::move(o));
  // This is repeated on a second connection to show that every connection gets its own
  // topology-based handshake, not only the first one to reach the server.
  for (int connection = 0; connection < 2; ++connection) {
    RawClient client(server_->Port());
    // The first isMaster on a connection is the handshake and reports the topology, here wire
    // version 5. Later ones, in either spelling, get the configured document word for word.
    bson::D handshake = client.query("admin", {{"isMaster", int32_t{1}}});
    EXPECT_EQ(field(handshake, "maxWireVersion"), bson::Value(int32_t{5}));
    EXPECT_EQ(field(handshake, "ismaster"), bson::Value(true));
    for (const char* name : {"isMaster", "ismaster"}) {
      bson::D command = client.query("admin", {{name, int32_t{1}}});
      EXPECT_EQ(command, (bson::D{{"maxWireVersion", int32_t{1}}, {"ok", 1.0}})) << bson::FormatValue(command);
    }
  }
}

TEST_F(ServerTest, FramingFollowsTheWireVersion) {
  Options o;
  o.Data = testData();
  o.InitialTopology.MaxWireVersion = 5;
  start(std::move(o));
  {
    // Below 6 commands travel as OP_QUERY, and OP_MSG ends the connection.
    RawClient client(server_->Port());
    // At wire version 5, a command other than the handshake is still served over OP_QUERY.
    bson::D reply = client.query("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
    EXPECT_TRUE(isOk(reply));
    EXPECT_THAT(names(batch(reply)), ElementsAre("people", "system.indexes"));
    wire::Msg m;
    m.Body = {{"listCollections", int32_t{1}}, {"$db", "test"}};
    client.send(wire::EncodeMsg(client.nextId(), 0, m));
    // The server does not reply with an error; it ends the connection.
    EXPECT_TRUE(client.closedByPeer());
  }
  Topology six;
  six.MaxWireVersion = 6;
  // The client below is opened after this change, so its first request is the handshake under the
  // new rules.
  server_->SetTopology(six);
  {
    // From 6 on: the handshake still as OP_QUERY, everything else as OP_MSG with $db.
    RawClient client(server_->Port());
    EXPECT_TRUE(isOk(client.query("admin", {{"isMaster", int32_t{1}}})));
    // An OP_QUERY that is not the handshake gets an error reply rather than a closed connection,
    // so the same connection goes on to serve the OP_MSG requests that follow.
    bson::D refused = client.query("test", {{"listCollections", int32_t{1}}});
    EXPECT_EQ(errmsg(refused), "OP_QUERY is only accepted for the handshake at wire version 6 and above");
    EXPECT_TRUE(isOk(client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}})));
    wire::Msg noDb;
    noDb.Body = {{"listCollections", int32_t{1}}};
    client.send(wire::EncodeMsg(client.nextId(), 0, noDb));
    EXPECT_EQ(errmsg(client.readMsgReply()), "OP_MSG requests require a $db argument");
    // A document sequence (kind-1 section) is folded into the body.
    wire::Msg seq;
    // The delete statement travels in a kind-1 sequence named deletes. An n of 2 shows that both
    // age-25 people, Bob and Eve, were matched, so the sequence was read as the body's deletes
    // array.
    seq.Body = {{"delete", "people"}, {"$db", "test"}};
    seq.Sequences.push_back({"deletes", {bson::D{{"q", bson::D{{"age", int32_t{25}}}}, {"limit", int32_t{0}}}}});
    // The checksum flag set here is what the recorded flags are compared against below.
    client.send(wire::EncodeMsg(client.nextId(), 0, seq, /*checksum=*/true));
    bson::D deleted = client.readMsgReply();
    EXPECT_EQ(field(deleted, "n"), bson::Value(int32_t{2})) << bson::FormatValue(deleted);
  }
  // The record holds the requests from both connections in order: the first is the OP_QUERY
  // listCollections, and the last is the checksummed delete, stored with its database and flags.
  const auto received = server_->ReceivedCommands();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().OpCode, wire::kOpMsg);
  EXPECT_EQ(received.back().Database, "test");
  EXPECT_EQ(received.back().Flags, static_cast<int32_t>(wire::kMsgChecksumPresent));
  EXPECT_EQ(received.front().OpCode, wire::kOpQuery);
}

TEST_F(ServerTest, ChecksummedRepliesOnRequest) {
  Options o;
  o.ChecksumReplies = true;
  // ChecksumReplies makes the server add a checksum to its replies even though this request
  // carries none.
  start(std::move(o));
  RawClient client(server_->Port());
  wire::Msg m;
  m.Body = {{"listDatabases", int32_t{1}}, {"$db", "admin"}};
  client.send(wire::EncodeMsg(client.nextId(), 0, m));
  std::string bytes = client.readMessage();
  auto reply = wire::DecodeMsg(bytes);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // Comparing with equality also checks that no other flag bit is set on the reply.
  EXPECT_EQ(reply->FlagBits, wire::kMsgChecksumPresent);
}

TEST_F(ServerTest, UnreadableRequestsEndTheConnection) {
  startDefault();
  const std::vector<std::string> bad = {
      std::string("\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xd4\x07\x00\x00", 16),  // length below 16
      std::string("\x10\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xd5\x07\x00\x00", 16),  // unknown opcode
      std::string("\x15\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xdd\x07\x00\x00"
                  "\x00\x00\x00\x00\x00",
                  21),  // OP_MSG without a body
  };
  // A fresh client is used for each frame, because each bad frame ends its connection.
  for (const auto& bytes : bad) {
    RawClient client(server_->Port());
    client.send(bytes);
    EXPECT_TRUE(client.closedByPeer());
  }
}

// ---- listings ----------------------------------------------------------------

TEST_F(ServerTest, Listings) {
  startDefault();
  RawClient client(server_->Port());

  // The reply's databases array is turned into documents so that names() and field() can read each
  // entry.
  bson::D dbs = client.msg("admin", {{"listDatabases", int32_t{1}}});
  ASSERT_TRUE(isOk(dbs)) << bson::FormatValue(dbs);
  std::vector<bson::D> dbDocs;
  for (const auto& v : field(dbs, "databases").as<bson::Array>()) dbDocs.push_back(v.as<bson::D>());
  // other is expected before test, so dbDocs[0] is the data-less database expected to carry empty
  // set to true.
  EXPECT_THAT(names(dbDocs), ElementsAre("other", "test"));
  EXPECT_EQ(field(dbDocs[0], "empty"), bson::Value(true));
  EXPECT_EQ(errmsg(client.msg("test", {{"listDatabases", int32_t{1}}})),
            "listDatabases runs only on the admin database");

  bson::D colls = client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
  // The listing cursor's namespace is the database followed by $cmd.listCollections.
  EXPECT_EQ(field(colls, "cursor.ns"), bson::Value("test.$cmd.listCollections"));
  EXPECT_THAT(names(batch(colls)), ElementsAre("people", "system.indexes"));
  EXPECT_EQ(field(batch(colls)[0], "type"), bson::Value("collection"));
  // Listing collections of a database that holds nothing gives an empty first batch rather than a
  // failure.
  EXPECT_TRUE(batch(client.msg("nowhere", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}})).empty());

  bson::D indexes = client.msg("test", {{"listIndexes", "people"}, {"cursor", bson::D{}}});
  ASSERT_TRUE(isOk(indexes));
  auto idx = batch(indexes);
  // _id_ is expected first. The unnamed index from kData is given a name built from its key,
  // loc_2d_age_-1, and home_2dsphere keeps its configured name.
  EXPECT_THAT(names(idx), ElementsAre("_id_", "home_2dsphere", "loc_2d_age_-1"));
  EXPECT_EQ(field(idx[0], "key"), bson::Value(bson::D{{"_id", int32_t{1}}}));
  EXPECT_EQ(field(idx[1], "key"), bson::Value(bson::D{{"home", "2dsphere"}}));
  EXPECT_EQ(field(idx[2], "key"), bson::Value(bson::D{{"loc", "2d"}, {"age", int32_t{-1}}}));
  // Index entries carry the namespace of the collection they index.
  EXPECT_EQ(field(idx[2], "ns"), bson::Value("test.people"));

  bson::D missing = client.msg("test", {{"listIndexes", "ghost"}, {"cursor", bson::D{}}});
  // A missing collection gives code 26, with the namespace in the message.
  EXPECT_EQ(code(missing), 26);
  EXPECT_EQ(errmsg(missing), "no collection test.ghost");

  bson::D unknown = client.msg("test", {{"frobnicate", int32_t{1}}});
  // An unknown command gives code 59 and repeats the name in the message.
  EXPECT_EQ(code(unknown), 59);
  EXPECT_EQ(errmsg(unknown), "no such cmd: frobnicate");
}

TEST_F(ServerTest, EveryElementTypeTravels) {
  // The YAML tags give each BSON element type once, including an empty document and nested arrays,
  // so this one document covers every type the store holds.
  auto parsed = ParseDataFile(R"yaml(
databases:
  t:
    c:
      documents:
        - {oid: !oid 5f0c6a1e2b3c4d5e6f708192, s: x, i: 1, l: !int64 1, d: !double 1, b: true, n: null,
           date: !date 2016-03-01T14:05:09.123Z, bin: !binary {subtype: 2, base64: AAEC},
           uuid: !binary {subtype: 4, base64: AAECAwQFBgcICQoLDA0ODw==},
           ts: !timestamp {t: 5, i: 6}, re: !regex /a/i, min: !minkey, max: !maxkey, u: !undefined,
           sym: !symbol y, js: !code "f()", cws: !codewscope {code: g, scope: {a: 1}},
           ptr: !dbpointer {ns: t.c, id: 5f0c6a1e2b3c4d5e6f708192}, arr: [1, [2], {x: []}], sub: {z: {}}}
)yaml");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  Options o;
  o.Data = parsed->Data;
  start(std::move(o));
  RawClient client(server_->Port());
  bson::D reply = client.msg("t", {{"find", "c"}});
  ASSERT_EQ(batch(reply).size(), 1u);
  // The reference is the server's stored copy, so this checks that the encoding round trip leaves
  // the document unchanged.
  EXPECT_EQ(batch(reply)[0], server_->Documents("t", "c")[0]);
}

// ---- aggregate, cursors ----------------------------------------------------------

bson::D sampleCommand(const char* coll, int32_t size, bson::D cursor = {}) {
  // Builds an aggregate with a single $sample stage. cursor carries an optional first batch size,
  // and an empty document uses the server's default.
  return {{"aggregate", coll},
          {"pipeline", bson::Array{bson::D{{"$sample", bson::D{{"size", size}}}}}},
          {"allowDiskUse", true},
          {"cursor", std::move(cursor)}};
}

// Every document of a cursor, following it with getMore.
std::vector<bson::D> drain(RawClient& client, const std::string& db, const std::string& coll, bson::D reply) {
  // Starts from the first batch and issues getMore with the same cursor id until the server
  // answers with id 0, appending each nextBatch in order.
  std::vector<bson::D> all = batch(reply);
  while (cursorId(reply) != 0) {
    reply = client.msg(db, {{"getMore", cursorId(reply)}, {"collection", coll}});
    EXPECT_TRUE(isOk(reply)) << bson::FormatValue(reply);
    auto more = batch(reply, "nextBatch");
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

TEST_F(ServerTest, SampleDrawsWithoutReplacementAndFollowsTheSeed) {
  Options o;
  o.Data = testData();
  o.SampleSeed = 42;
  start(std::move(o));
  RawClient client(server_->Port());

  // Sizes 3 and 5 take that many people, and 1000 is capped at the five that exist. Distinct names
  // show that no document is drawn twice.
  for (int32_t size : {3, 5, 1000}) {
    auto docs = drain(client, "test", "people", client.msg("test", sampleCommand("people", size)));
    std::set<std::string> distinct;
    for (const auto& n : names(docs)) distinct.insert(n);
    EXPECT_EQ(docs.size(), std::min<size_t>(size, 5)) << size;
    EXPECT_EQ(distinct.size(), docs.size()) << size;
  }
  // Sampling a collection that does not exist returns an empty batch, not an error.
  EXPECT_TRUE(batch(client.msg("test", sampleCommand("ghost", 10))).empty());

  // Two servers with one seed draw the same samples in the same order.
  auto draws = [](uint64_t seed) {
    Options seeded;
    seeded.Data = testData();
    seeded.SampleSeed = seed;
    QuarndServer s(std::move(seeded));
    EXPECT_TRUE(s.Start().ok());
    RawClient c(s.Port());
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      for (const auto& n : names(batch(c.msg("test", sampleCommand("people", 3))))) out.push_back(n);
    }
    return out;
  };
  EXPECT_EQ(draws(7), draws(7));
}

TEST_F(ServerTest, AggregateRefusals) {
  Options o;
  o.Data = testData();
  // With SampleStage off, $sample is refused like any other stage this server does not handle.
  o.SampleStage = false;
  start(std::move(o));
  RawClient client(server_->Port());
  struct Case {
    bson::D cmd;
    int32_t code;
    std::string errmsg;
  };
  // Beyond the two refused stages, the cases cover a missing cursor document, a pipeline that is
  // not an array, and a collection name that is not a string, each with its own code and message.
  const Case cases[] = {
      {sampleCommand("people", 10), 40324, "Unrecognized pipeline stage name: '$sample'"},
      {{{"aggregate", "people"}, {"pipeline", bson::Array{bson::D{{"$match", bson::D{}}}}}, {"cursor", bson::D{}}},
       40324,
       "Unrecognized pipeline stage name: '$match'"},
      {{{"aggregate", "people"}, {"pipeline", bson::Array{}}},
       9,
       "aggregate needs the document 'cursor'"},
      {{{"aggregate", "people"}, {"pipeline", bson::D{}}, {"cursor", bson::D{}}},
       14,
       "aggregate needs the array 'pipeline'"},
      {{{"aggregate", int32_t{1}}, {"pipeline", bson::Array{}}, {"cursor", bson::D{}}},
       73,
       "the command aggregate names no valid collection"},
  };
  for (const auto& c : cases) {
    bson::D reply = client.msg("test", c.cmd);
    EXPECT_EQ(field(reply, "ok"), bson::Value(0.0));
    EXPECT_EQ(code(reply), c.code) << c.errmsg;
    EXPECT_EQ(errmsg(reply), c.errmsg);
  }
  Topology t;
  // A default Topology is set here, and the $sample refusal from SampleStage is still expected
  // afterwards.
  server_->SetTopology(t);
  bson::D wrongSize = client.msg("test", {{"aggregate", "people"},
                                          {"pipeline", bson::Array{bson::D{{"$sample", bson::D{{"size", "x"}}}}}},
                                          {"cursor", bson::D{}}});
  EXPECT_EQ(code(wrongSize), 40324);  // the stage itself is refused first on this server
}

TEST_F(ServerTest, CursorsBatchGetMoreAndKill) {
  Options o;
  o.Data = testData();
  // With a batch size of 2, a sample of five is served as 2, then 2, then 1.
  o.BatchSize = 2;
  start(std::move(o));
  RawClient client(server_->Port());

  bson::D first = client.msg("test", sampleCommand("people", 5));
  ASSERT_TRUE(isOk(first));
  EXPECT_EQ(batch(first).size(), 2u);
  EXPECT_EQ(field(first, "cursor.ns"), bson::Value("test.people"));
  const int64_t id = cursorId(first);
  EXPECT_GT(id, int64_t{1} << 32);  // ids need all 64 bits
  EXPECT_EQ(server_->OpenCursors(), 1u);

  bson::D next = client.msg("test", {{"getMore", id}, {"collection", "people"}});
  EXPECT_EQ(batch(next, "nextBatch").size(), 2u);
  EXPECT_EQ(cursorId(next), id);
  // A batchSize of 10 on getMore takes the single document left. The cursor then answers with id
  // 0, and the open count drops to 0.
  bson::D last = client.msg("test", {{"getMore", id}, {"collection", "people"}, {"batchSize", int32_t{10}}});
  EXPECT_EQ(batch(last, "nextBatch").size(), 1u);
  EXPECT_EQ(cursorId(last), 0);
  EXPECT_EQ(server_->OpenCursors(), 0u);
  // A getMore on an id that is already exhausted gives code 43, and the id appears in the message.
  bson::D gone = client.msg("test", {{"getMore", id}, {"collection", "people"}});
  EXPECT_EQ(code(gone), 43);
  EXPECT_EQ(errmsg(gone), format::Sprintf("no open cursor with id %d", id));

  // A first batch size in the command's cursor document; a cursor killed early.
  bson::D empty = client.msg("test", sampleCommand("people", 5, {{"batchSize", int32_t{0}}}));
  EXPECT_TRUE(batch(empty).empty());
  const int64_t open = cursorId(empty);
  // The same id sent as int32 instead of int64 is refused with code 14, and the right id with
  // another collection name gets code 13; neither call closes the cursor, so killCursors still
  // finds it.
  EXPECT_EQ(code(client.msg("test", {{"getMore", static_cast<int32_t>(open)}, {"collection", "people"}})), 14);
  EXPECT_EQ(code(client.msg("test", {{"getMore", open}, {"collection", "other"}})), 13);
  // killCursors sorts each listed id into killed or not found; 99 was never opened.
  bson::D killed = client.msg("test", {{"killCursors", "people"}, {"cursors", bson::Array{open, int64_t{99}}}});
  EXPECT_EQ(field(killed, "cursorsKilled"), bson::Value(bson::Array{open}));
  EXPECT_EQ(field(killed, "cursorsNotFound"), bson::Value(bson::Array{int64_t{99}}));
  EXPECT_EQ(server_->OpenCursors(), 0u);
}

// Cursor replies copy each document's stored bytes into the reply: every
// message must be the one that the reply document, encoded whole, makes.
TEST_F(ServerTest, CursorRepliesAreTheWholeReplyDocumentEncoded) {
  Options o;
  o.Data = testData();
  // Three documents mixing object ids, dates, binary, regex, null, nested arrays and empty
  // containers check that copying stored bytes into a reply matches a full re-encoding across
  // element types.
  o.Data.AddDocument("test", "mixed",
                     {{"_id", bson::ObjectId{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
                      {"when", bson::DateTime{1456841109123}},
                      {"bin", bson::Binary{4, std::string(16, '\x07')}},
                      {"nested", bson::D{{"list", bson::Array{int32_t{1}, bson::Array{"x"}, bson::D{{"y", 2.5}}}}}}});
  o.Data.AddDocument("test", "mixed", {{"_id", int64_t{1} << 40}, {"re", bson::RegEx{"^a", "i"}}, {"n", bson::Null{}}});
  o.Data.AddDocument("test", "mixed", {{"_id", "three"}, {"empty", bson::D{}}, {"none", bson::Array{}}});
  // Replies are checksummed, so the expected frames built below are encoded with the checksum as
  // well.
  o.ChecksumReplies = true;
  start(std::move(o));
  const std::vector<bson::D> stored = server_->Documents("test", "mixed");
  ASSERT_EQ(stored.size(), 3u);
  // Builds the reply document expected for the stored documents from index from up to, but not
  // including, to, under the given cursor id and batch field name.
  auto cursorReply = [&](int64_t id, const char* batchField, size_t from, size_t to) {
    bson::Array docs(stored.begin() + static_cast<std::ptrdiff_t>(from), stored.begin() + static_cast<std::ptrdiff_t>(to));
    return bson::D{{"cursor", bson::D{{"id", id}, {"ns", "test.mixed"}, {batchField, std::move(docs)}}}, {"ok", 1.0}};
  };

  RawClient client(server_->Port());
  // Sends an OP_MSG command; the reply message as received.
  auto exchange = [&](bson::D cmd) {
    cmd.push_back({"$db", "test"});
    wire::Msg m;
    m.Body = std::move(cmd);
    client.send(wire::EncodeMsg(client.nextId(), 0, m));
    return client.readMessage();
  };
  // The server's request id is taken from the received header and responseTo is the client's last
  // id, so apart from the body the two frames must match byte for byte.
  auto expectedMsg = [&](const std::string& received, bson::D body) {
    wire::Msg m;
    m.Body = std::move(body);
    return wire::EncodeMsg(wire::DecodeHeader(received)->RequestID, client.lastId(), m, /*checksum=*/true);
  };
  // A batch size of 2 leaves one of the three documents for the getMore, which then closes the
  // cursor with id 0.
  const std::string first = exchange({{"find", "mixed"}, {"batchSize", int32_t{2}}});
  auto decoded = wire::DecodeMsg(first);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const int64_t id = cursorId(decoded->Body);
  ASSERT_NE(id, 0);
  EXPECT_EQ(first, expectedMsg(first, cursorReply(id, "firstBatch", 0, 2)));
  const std::string last = exchange({{"getMore", id}, {"collection", "mixed"}});
  EXPECT_EQ(last, expectedMsg(last, cursorReply(0, "nextBatch", 2, 3)));
  // An aggregate with an empty pipeline returns all three documents in its first batch, with id 0.
  const std::string all = exchange({{"aggregate", "mixed"}, {"pipeline", bson::Array{}}, {"cursor", bson::D{}}});
  EXPECT_EQ(all, expectedMsg(all, cursorReply(0, "firstBatch", 0, 3)));

  // Below wire version 6 the same reply travels in OP_REPLY.
  Topology five;
  five.MaxWireVersion = 5;
  server_->SetTopology(five);
  RawClient old(server_->Port());
  wire::Query q;
  q.FullCollectionName = "test.$cmd";
  // repairCursor sent as OP_QUERY at wire version 5 must give the same cursor document wrapped in
  // an OP_REPLY.
  q.Document = {{"repairCursor", "mixed"}};
  old.send(wire::EncodeQuery(old.nextId(), q));
  const std::string repaired = old.readMessage();
  wire::Reply expected;
  expected.Documents.push_back(cursorReply(0, "firstBatch", 0, 3));
  EXPECT_EQ(repaired, wire::EncodeReply(wire::DecodeHeader(repaired)->RequestID, old.lastId(), expected));
}

// A delete changes what later commands see, while a cursor opened before it
// goes on serving the documents it was opened on.
TEST_F(ServerTest, DeleteLeavesOpenCursorsTheirDocuments) {
  startDefault();
  RawClient client(server_->Port());
  // The find cursor, with a batch of 2, and the sample cursor, with a batch of 1, are both opened
  // before the delete, so each still has documents to serve afterwards.
  bson::D found = client.msg("test", {{"find", "people"}, {"batchSize", int32_t{2}}});
  bson::D sampled = client.msg("test", sampleCommand("people", 5, {{"batchSize", int32_t{1}}}));
  bson::D deleted = client.msg(
      "test", {{"delete", "people"}, {"deletes", bson::Array{bson::D{{"q", bson::D{{"age", int32_t{31}}}}, {"limit", int32_t{0}}}}}});
  // Both age-31 people, Ann and Cid, are removed.
  ASSERT_EQ(field(deleted, "n"), bson::Value(int32_t{2}));

  // The earlier find cursor still yields all five names, Ann and Cid included.
  EXPECT_THAT(names(drain(client, "test", "people", found)), ElementsAre("Ann", "Bob", "Cid", "Dee", "Eve"));
  EXPECT_EQ(drain(client, "test", "people", sampled).size(), 5u);

  // Commands sent after the delete see only Bob, Dee and Eve, whether through find, $sample or
  // repairCursor.
  EXPECT_THAT(names(batch(client.msg("test", {{"find", "people"}}))), ElementsAre("Bob", "Dee", "Eve"));
  auto resampled = names(drain(client, "test", "people", client.msg("test", sampleCommand("people", 10))));
  EXPECT_EQ(std::set<std::string>(resampled.begin(), resampled.end()), (std::set<std::string>{"Bob", "Dee", "Eve"}));
  EXPECT_THAT(names(batch(client.msg("test", {{"repairCursor", "people"}}))), ElementsAre("Bob", "Dee", "Eve"));
  double size = 0;
  // The expected sizeOnDisk is the summed encoded length of the remaining people documents, held
  // as a double.
  for (const auto& d : server_->Documents("test", "people")) size += static_cast<double>(bson::Marshal(d).size());
  bson::D listing = client.msg("admin", {{"listDatabases", int32_t{1}}});
  ASSERT_TRUE(isOk(listing)) << bson::FormatValue(listing);
  for (const auto& entry : field(listing, "databases").as<bson::Array>()) {
    if (field(entry.as<bson::D>(), "name") == bson::Value("test")) {
      EXPECT_EQ(field(entry.as<bson::D>(), "sizeOnDisk"), bson::Value(size));
    }
  }
}

// ---- find, delete, repairCursor ------------------------------------------------------

TEST_F(ServerTest, FindFiltersSortsSkipsAndLimits) {
  startDefault();
  RawClient client(server_->Port());
  struct Case {
    bson::D args;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, {"Ann", "Bob", "Cid", "Dee", "Eve"}},
      {{{"filter", bson::D{{"age", 31.0}}}}, {"Ann", "Cid"}},
      {{{"sort", bson::D{{"age", int32_t{-1}}, {"name", int32_t{1}}}}}, {"Dee", "Ann", "Cid", "Bob", "Eve"}},
      {{{"sort", bson::D{{"name", int32_t{-1}}}}, {"skip", int32_t{1}}, {"limit", int32_t{1}}, {"singleBatch", true}},
       {"Dee"}},
      {{{"filter", bson::D{{"age", int32_t{25}}}}, {"skip", int64_t{5}}}, {}},
      {{{"filter", bson::D{{"name", "Eve"}}}, {"snapshot", true}, {"oplogReplay", true}}, {"Eve"}},
  };
  for (const auto& c : cases) {
    bson::D cmd = {{"find", "people"}};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    bson::D reply = client.msg("test", cmd);
    ASSERT_TRUE(isOk(reply)) << bson::FormatValue(reply);
    EXPECT_EQ(names(batch(reply)), c.names) << bson::FormatValue(cmd);
    // Every case fits in one batch, so the cursor is already closed.
    EXPECT_EQ(cursorId(reply), 0);
  }
  bson::D op = client.msg("test", {{"find", "people"}, {"filter", bson::D{{"age", bson::D{{"$gt", int32_t{1}}}}}}});
  // A query operator in the filter is refused, and the message names the operator.
  EXPECT_EQ(errmsg(op), "unsupported query operator $gt");
}

TEST_F(ServerTest, DeleteRemovesMatches) {
  startDefault();
  RawClient client(server_->Port());
  // Sends a single delete statement. A limit of 1 removes at most one match, and a limit of 0
  // removes every match.
  auto del = [&](bson::D q, int32_t limit) {
    return client.msg("test",
                      {{"delete", "people"}, {"deletes", bson::Array{bson::D{{"q", std::move(q)}, {"limit", limit}}}}});
  };
  // Ann and Cid are both 31; a limit of 1 removes only Ann, the first in stored order.
  EXPECT_EQ(field(del({{"age", int32_t{31}}}, 1), "n"), bson::Value(int32_t{1}));
  EXPECT_THAT(names(server_->Documents("test", "people")), ElementsAre("Bob", "Cid", "Dee", "Eve"));
  EXPECT_EQ(field(del({{"age", int32_t{25}}}, 0), "n"), bson::Value(int32_t{2}));
  EXPECT_THAT(names(server_->Documents("test", "people")), ElementsAre("Cid", "Dee"));
  EXPECT_EQ(field(client.msg("test", {{"delete", "ghost"},
                                      {"deletes", bson::Array{bson::D{{"q", bson::D{}}, {"limit", int32_t{0}}}}}}),
                  "n"),
            bson::Value(int32_t{0}));
  // An empty filter with limit 0 matches the two remaining people, Cid and Dee.
  EXPECT_EQ(field(del({}, 0), "n"), bson::Value(int32_t{2}));
  EXPECT_TRUE(server_->Documents("test", "people").empty());
  // A limit of 5 is refused with code 9.
  EXPECT_EQ(code(del({}, 5)), 9);
}

TEST_F(ServerTest, RepairCursorInEachMode) {
  struct Case {
    RepairSupport mode;
    int32_t code;  // 0: success
    std::string errmsg;
  };
  const Case cases[] = {
      {RepairSupport::Supported, 0, ""},
      {RepairSupport::UnknownCommand, 59, "no such cmd: repairCursor"},
      {RepairSupport::NotSupportedByEngine, 115, "repair iterator not supported"},
  };
  for (const auto& c : cases) {
    Options o;
    o.Data = testData();
    o.Repair = c.mode;
    // Each case starts its own server with the case's repair mode, replacing the one from the
    // previous case.
    start(std::move(o));
    RawClient client(server_->Port());
    bson::D reply = client.msg("test", {{"repairCursor", "people"}});
    if (c.code == 0) {
      ASSERT_TRUE(isOk(reply));
      // In supported mode the cursor runs over all five people, and a missing collection gets code
      // 26.
      EXPECT_EQ(drain(client, "test", "people", reply).size(), 5u);
      EXPECT_EQ(code(client.msg("test", {{"repairCursor", "ghost"}})), 26);
    } else {
      EXPECT_EQ(code(reply), c.code);
      EXPECT_EQ(errmsg(reply), c.errmsg);
    }
  }
}

// ---- authentication -------------------------------------------------------------------

//! Runs a whole SCRAM login; returns the error reply, or the empty document on success.
struct ScramOutcome {
  bson::D failure;           // empty on success
  qtools::Status signature;  // the client's check of the server signature
};

// For SHA-1 the client's password input is the digest of user and password; for SHA-256 it is the
// SASLprep form of the password. The steps are saslStart with the client-first message,
// saslContinue with the client-final message, a check of the server signature, and a last empty
// saslContinue that must report done.
ScramOutcome scramLogin(RawClient& client, const std::string& db, const std::string& mechanism, const std::string& user,
                        const std::string& password) {
  const bool sha1 = mechanism == "SCRAM-SHA-1";
  const std::string hiPassword = sha1 ? scram::PasswordDigest(user, password) : *scram::SaslPrep(password);
  scram::ScramClient sc(sha1 ? scram::Hash::Sha1 : scram::Hash::Sha256, user, hiPassword, scram::NewNonce());
  bson::D start = client.msg(db, {{"saslStart", int32_t{1}},
                                  {"mechanism", mechanism},
                                  {"payload", bson::Binary{0, sc.ClientFirst()}},
                                  {"autoAuthorize", int32_t{1}}});
  // A refused saslStart is returned as the failure, with a default status.
  if (!isOk(start)) return {start, {}};
  EXPECT_EQ(field(start, "done"), bson::Value(false));
  auto final = sc.ClientFinal(field(start, "payload").as<bson::Binary>().Data);
  // When the client itself rejects the server's first message, the failure is a document with a
  // client field holding the message, which ServerSettingsTheClientMustRefuse reads.
  if (!final.ok()) return {{{"client", final.error().Message()}}, {}};
  // The conversation id from saslStart is echoed on both saslContinue requests.
  const bson::Value conversation = field(start, "conversationId");
  bson::D step = client.msg(
      db, {{"saslContinue", int32_t{1}}, {"conversationId", conversation}, {"payload", bson::Binary{0, *final}}});
  if (!isOk(step)) return {step, {}};
  // The signature check is kept rather than asserted, so a test with a forged signature can expect
  // the exchange to succeed while this status fails.
  qtools::Status signature = sc.VerifyServerFinal(field(step, "payload").as<bson::Binary>().Data);
  bson::D done = client.msg(
      db, {{"saslContinue", int32_t{1}}, {"conversationId", conversation}, {"payload", bson::Binary{0, ""}}});
  EXPECT_EQ(field(done, "done"), bson::Value(true));
  return {{}, signature};
}

class AuthTest : public ServerTest {
 protected:
  // Every AuthTest server has kData's users and offers all three mechanisms, so each new
  // connection starts without a login.
  void SetUp() override {
    Options o;
    o.Data = testData();
    o.Users = testUsers();
    o.Mechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"};
    start(std::move(o));
  }
  bson::D listCollections(RawClient& client) {
    return client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
  }
};

TEST_F(AuthTest, ScramLoginsOpenTheConnection) {
  struct Case {
    std::string db, mechanism, user, password;
  };
  const Case cases[] = {
      {"admin", "SCRAM-SHA-1", "ann", "pencil"},
      {"admin", "SCRAM-SHA-256", "ann", "pencil"},
      {"test", "SCRAM-SHA-256", "b,o=b", "I\u00ADX"},  // SASLprep drops the soft hyphen
  };
  for (const auto& c : cases) {
    RawClient client(server_->Port());
    bson::D before = listCollections(client);
    // Before a login, listCollections is refused with code 13.
    EXPECT_EQ(code(before), 13);
    EXPECT_EQ(errmsg(before), "command listCollections needs a login first");
    ScramOutcome out = scramLogin(client, c.db, c.mechanism, c.user, c.password);
    EXPECT_TRUE(out.failure.empty()) << c.mechanism << " " << bson::FormatValue(out.failure);
    EXPECT_TRUE(out.signature.ok()) << c.mechanism;
    EXPECT_TRUE(isOk(listCollections(client))) << c.mechanism;
  }
  // No password or proof is kept in the record of requests.
  for (const auto& r : server_->ReceivedCommands()) {
    if (const bson::Value* p = bson::Lookup(r.Command, "payload")) {
      EXPECT_EQ(*p, bson::Value("<redacted>"));
    }
  }
}

TEST_F(AuthTest, FailedLogins) {
  struct Case {
    std::string db, mechanism, user, password;
    int32_t code;
    std::string errmsg;
  };
  // Both b,o=b cases fail: in admin the user is unknown because it is defined in test, and in test
  // it has no SHA-1 credentials because only SCRAM-SHA-256 is listed for it.
  const Case cases[] = {
      {"admin", "SCRAM-SHA-256", "ann", "wrong", 18, "login failed"},
      {"admin", "SCRAM-SHA-1", "nobody", "pencil", 18, "login failed"},
      {"admin", "SCRAM-SHA-1", "b,o=b", "IX", 18, "login failed"},  // defined in test
      {"test", "SCRAM-SHA-1", "b,o=b", "IX", 18, "login failed"},   // no SHA-1 credentials
      {"admin", "GSSAPI", "ann", "pencil", 334,
       "mechanism GSSAPI is not offered by this server"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->Port());
    ScramOutcome out = scramLogin(client, c.db, c.mechanism, c.user, c.password);
    EXPECT_EQ(code(out.failure), c.code) << c.user << " " << c.mechanism;
    EXPECT_EQ(errmsg(out.failure), c.errmsg);
    // A failed login leaves the connection unable to run commands.
    EXPECT_EQ(code(listCollections(client)), 13);
  }
  RawClient client(server_->Port());
  // A saslContinue with a conversation id that no saslStart produced is refused.
  bson::D stray = client.msg(
      "admin", {{"saslContinue", int32_t{1}}, {"conversationId", int32_t{9}}, {"payload", bson::Binary{0, ""}}});
  EXPECT_EQ(errmsg(stray), "no login conversation with this id");
  // The authenticate command with a mechanism the server does not offer gets the same code 334 as
  // saslStart.
  bson::D x509 = client.msg("$external", {{"authenticate", int32_t{1}}, {"mechanism", "QUARNBASE-X509"}});
  EXPECT_EQ(code(x509), 334);
  EXPECT_EQ(errmsg(x509), "mechanism QUARNBASE-X509 is not offered by this server");
}

TEST_F(AuthTest, PlainLogin) {
  // The PLAIN payload is an empty authorization identity, then the user and the password,
  // separated by NUL bytes; a single saslStart completes the login with done set to true.
  auto plain = [&](RawClient& client, const std::string& user, const std::string& password) {
    return client.msg("$external", {{"saslStart", int32_t{1}},
                                    {"mechanism", "PLAIN"},
                                    {"payload", bson::Binary{0, std::string("\0", 1) + user + '\0' + password}},
                                    {"autoAuthorize", int32_t{1}}});
  };
  RawClient wrong(server_->Port());
  EXPECT_EQ(errmsg(plain(wrong, "pat", "nope")), "login failed");
  EXPECT_EQ(code(listCollections(wrong)), 13);
  RawClient right(server_->Port());
  bson::D ok = plain(right, "pat", "plainpw");
  EXPECT_TRUE(isOk(ok));
  EXPECT_EQ(field(ok, "done"), bson::Value(true));
  EXPECT_TRUE(isOk(listCollections(right)));
}

TEST_F(AuthTest, HandshakeListsTheUsersMechanisms) {
  RawClient client(server_->Port());
  auto mechs = [&](const char* who) {
    // saslSupportedMechs takes db.user, and the handshake reply lists that user's mechanisms. The
    // field is absent for an unknown user.
    return field(client.query("admin", {{"isMaster", int32_t{1}}, {"saslSupportedMechs", who}}), "saslSupportedMechs");
  };
  // ann has no mechanisms listed in kData and is expected to get both SCRAM mechanisms but not
  // PLAIN.
  EXPECT_EQ(mechs("admin.ann"), bson::Value(bson::Array{"SCRAM-SHA-1", "SCRAM-SHA-256"}));
  EXPECT_EQ(mechs("test.b,o=b"), bson::Value(bson::Array{"SCRAM-SHA-256"}));
  EXPECT_EQ(mechs("admin.nobody"), bson::Value(bson::Undefined{}));
}

TEST(Auth, ServerSettingsTheClientMustRefuse) {
  // A forged server signature, and an iteration count below what a client accepts.
  for (bool forged : {true, false}) {
    Options o;
    o.Users = {User{"admin", "ann", "pencil", {"SCRAM-SHA-256"}}};
    if (forged)
      o.InitialFault.Kind = FaultKind::ForgedSignature;
    else
      o.ScramIterations = 1000;
    // The server lives on the stack here, outside the fixture, so each loop pass gets one
    // configured for its case.
    QuarndServer server(std::move(o));
    ASSERT_TRUE(server.Start().ok());
    RawClient client(server.Port());
    ScramOutcome out = scramLogin(client, "admin", "SCRAM-SHA-256", "ann", "pencil");
    // With a forged signature the server accepts the login but the client's signature check fails.
    // With 1000 iterations the client refuses before saslContinue, and its message names the
    // count.
    if (forged) {
      EXPECT_TRUE(out.failure.empty());
      EXPECT_FALSE(out.signature.ok());
    } else {
      EXPECT_THAT(field(out.failure, "client").as<std::string>(), ::testing::HasSubstr("1000"));
    }
  }
}

TEST(Auth, BadUserSettingsFailTheStart) {
  Options unknown;
  unknown.Users = {User{"admin", "ann", "pw", {"SCRAM-SHA-512"}}};
  // Start checks the users' mechanisms and the offered mechanisms before it serves anything, and
  // reports the first problem as the error.
  auto st = QuarndServer(std::move(unknown)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "user admin.ann: unknown mechanism \"SCRAM-SHA-512\"");
  Options offer;
  offer.Mechanisms = {"CRAM-MD5"};
  st = QuarndServer(std::move(offer)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "the stand-in cannot offer the mechanism \"CRAM-MD5\"");
}

TEST(Tls, UnusableSettingsFailTheStart) {
  Options caOnly;
  caOnly.TLSCAFile = "ca.pem";
  // A CA file without a certificate is refused before any file is read. A certificate path that
  // cannot be loaded gives an error that starts with the path, followed by the TLS library's
  // errors.
  auto st = QuarndServer(std::move(caOnly)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "a TLS CA file needs a TLS certificate");
  Options missing;
  missing.TLSPEMFile = "/nonexistent/server.pem";
  st = QuarndServer(std::move(missing)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("tls certificate /nonexistent/server.pem: SSL errors: "))
      << st.error().Message();
}

// ---- faults ------------------------------------------------------------------------------

TEST_F(ServerTest, CloseAndStall) {
  startDefault();
  // The first two getMore-free requests pass; the third matching one closes.
  server_->SetFault(Fault{FaultKind::Close, "listCollections", 2});
  RawClient client(server_->Port());
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(isOk(client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}})));
  EXPECT_TRUE(isOk(client.query("admin", {{"isMaster", int32_t{1}}})));  // not counted
  wire::Msg m;
  m.Body = {{"listCollections", int32_t{1}}, {"$db", "test"}};
  client.send(wire::EncodeMsg(client.nextId(), 0, m));
  // The third listCollections gets no reply; the server closes the connection instead.
  EXPECT_TRUE(client.closedByPeer());

  Fault stall;
  stall.Kind = FaultKind::Stall;
  server_->SetFault(stall);
  // A short time-out lets the read of the stalled reply return quickly.
  RawClient stalled(server_->Port(), /*timeoutMillis=*/200);
  wire::Query q;
  q.FullCollectionName = "admin.$cmd";
  q.Document = {{"isMaster", int32_t{1}}};
  stalled.send(wire::EncodeQuery(stalled.nextId(), q));
  EXPECT_EQ(stalled.readUpTo(16), "");   // nothing within the time-out...
  EXPECT_FALSE(stalled.closedByPeer());  // ...and the connection stays open
  server_->Stop();                       // stopping ends the stall
  EXPECT_TRUE(stalled.closedByPeer());
}

TEST_F(ServerTest, FailedGetMoreLeavesTheCursor) {
  Options o;
  o.Data = testData();
  o.BatchSize = 2;
  start(std::move(o));
  RawClient client(server_->Port());
  bson::D first = client.msg("test", sampleCommand("people", 5));
  // The CommandError fault makes getMore answer with this code and message instead of running.
  server_->SetFault(Fault{.Kind = FaultKind::CommandError,
                          .Command = "getMore",
                          .ErrorCode = 96,
                          .ErrorMessage = "operation was interrupted"});
  bson::D failed = client.msg("test", {{"getMore", cursorId(first)}, {"collection", "people"}});
  EXPECT_EQ(code(failed), 96);
  EXPECT_EQ(errmsg(failed), "operation was interrupted");
  // Once the default Fault clears the error, drain still collects all five documents, so the
  // failed getMore used up nothing from the cursor.
  server_->SetFault(Fault{});
  EXPECT_EQ(drain(client, "test", "people", first).size(), 5u);
}

TEST_F(ServerTest, MalformedReplies) {
  startDefault();
  struct Case {
    Malformation kind;
    bool opMsg;
  };
  // Every kind is tried on an OP_MSG request, and two of them are also tried on OP_QUERY so that
  // the broken body arrives in an OP_REPLY.
  const Case cases[] = {
      {Malformation::ShortMessageLength, true},    {Malformation::OversizeMessageLength, true},
      {Malformation::DocumentLengthOverrun, true}, {Malformation::DocumentLengthOverrun, false},
      {Malformation::UnknownElementType, true},    {Malformation::UnknownElementType, false},
      {Malformation::WrongResponseTo, true},       {Malformation::MoreToCome, true},
  };
  for (const auto& c : cases) {
    Fault f;
    f.Kind = FaultKind::Malformed;
    f.Malform = c.kind;
    server_->SetFault(f);
    RawClient client(server_->Port());
    if (c.opMsg) {
      wire::Msg m;
      m.Body = {{"listDatabases", int32_t{1}}, {"$db", "admin"}};
      client.send(wire::EncodeMsg(client.nextId(), 0, m, /*checksum=*/false));
    } else {
      wire::Query q;
      q.FullCollectionName = "admin.$cmd";
      q.Document = {{"isMaster", int32_t{1}}};
      client.send(wire::EncodeQuery(client.nextId(), q));
    }
    std::string bytes = client.readMessage();
    auto header = wire::DecodeHeader(bytes);
    // The position of the case in the array, printed with failures to tell the cases apart.
    const int index = static_cast<int>(&c - cases);
    switch (c.kind) {
      // A bad message length makes the header itself fail to decode.
      case Malformation::ShortMessageLength:
      case Malformation::OversizeMessageLength:
        EXPECT_FALSE(header.ok()) << index;
        break;
      case Malformation::WrongResponseTo:
        ASSERT_TRUE(header.ok());
        // The header decodes, but ResponseTo does not match the request just sent.
        EXPECT_NE(header->ResponseTo, client.lastId());
        break;
      case Malformation::MoreToCome: {
        auto msg = wire::DecodeMsg(bytes);
        ASSERT_TRUE(msg.ok());
        // The reply decodes, with the more-to-come flag set.
        EXPECT_TRUE(msg->FlagBits & wire::kMsgMoreToCome);
        break;
      }
      // Otherwise the header is valid and only the body fails to decode, through the decoder that
      // matches the framing.
      default:
        ASSERT_TRUE(header.ok()) << index;
        EXPECT_FALSE(c.opMsg ? wire::DecodeMsg(bytes).ok() : wire::DecodeReply(bytes).ok()) << index;
    }
  }
}

TEST(Server, StartAndStop) {
  QuarndServer first{Options{}};
  ASSERT_TRUE(first.Start().ok());
  EXPECT_NE(first.Port(), 0);
  EXPECT_EQ(first.Address(), format::Sprintf("127.0.0.1:%d", first.Port()));
  Options same;
  same.Port = first.Port();
  // A second server asked for the same port fails to start, with the operating system's message
  // after the address.
  auto st = QuarndServer(std::move(same)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), format::Sprintf("listen on 127.0.0.1:%d: Address already in use", first.Port()));

  RawClient open(first.Port());
  EXPECT_TRUE(isOk(open.query("admin", {{"isMaster", int32_t{1}}})));
  first.Stop();
  // Stop closes connections that are already open and stops accepting new ones.
  EXPECT_TRUE(open.closedByPeer());
  EXPECT_FALSE(RawClient(first.Port()).connected());
  first.Stop();  // a second stop is harmless
}

}  // namespace
}  // namespace qtools::testing
