// The stand-in server's start and stop, its handshake in each role, framing
// by wire version, and requests it cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/net/net.h"
#include "testing/quarnd/server_test_support.h"

namespace qtools::testing {
namespace {

using namespace servertest;
using ::testing::ElementsAre;

TEST_F(ServerTest, HandshakeInEachRole) {
  startDefault();
  const std::string me = server_->Address();
  struct Case {
    Topology topology;
    std::vector<std::pair<std::string, bson::Value>> expect;  // field, value (Undefined: absent)
  };
  // For the primary, the fields for primary and me are left empty, and the expectations below show
  // it reports its own address for both.
  Topology primary{ServerRole::Primary, 0, 7, "rs0", {"a:1", "b:2"}, {"p:3"}, "", "", bson::D{{"dc", "east"}}};
  Topology secondary{ServerRole::Secondary, 0, 5, "rs0", {"a:1"}, {}, "a:1", "b:2", {}};
  Topology router{ServerRole::Router, 0, 6, "", {}, {}, "", "", {}};
  // Undefined marks a field that must be absent. The default topology reports no secondary,
  // setName or msg, and maxWireVersion 6. The secondary omits passives and tags because it has
  // none, and the router reports msg "isdbgrid" without set fields.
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
  for (const auto& c : cases) {
    // The topology is changed on the running server, and a new connection is made for each case,
    // so each handshake sees the role just set.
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
  // The handshake reports maxWireVersion 5 from the topology, while later isMaster commands return
  // the configured reply with 1.
  o.InitialTopology.MaxWireVersion = 5;
  o.IsMasterCommandReply = bson::D{{"maxWireVersion", int32_t{1}}, {"ok", 1.0}};
  start(std::move(o));
  // The loop runs over two connections, so the handshake reply is chosen per connection and not
  // only for the server's first request.
  for (int connection = 0; connection < 2; ++connection) {
    RawClient client(server_->Port());
    bson::D handshake = client.query("admin", {{"isMaster", int32_t{1}}});
    EXPECT_EQ(field(handshake, "maxWireVersion"), bson::Value(int32_t{5}));
    EXPECT_EQ(field(handshake, "ismaster"), bson::Value(true));
    // After the handshake, both spellings of the command get exactly the configured document.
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
    bson::D reply = client.query("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
    EXPECT_TRUE(isOk(reply));
    EXPECT_THAT(names(batch(reply)), ElementsAre("people", "system.indexes"));
    wire::Msg m;
    m.Body = {{"listCollections", int32_t{1}}, {"$db", "test"}};
    client.send(wire::EncodeMsg(client.nextId(), 0, m));
    EXPECT_TRUE(client.closedByPeer());
  }
  Topology six;
  six.MaxWireVersion = 6;
  server_->SetTopology(six);
  {
    // From 6 on: the handshake still as OP_QUERY, everything else as OP_MSG with $db.
    RawClient client(server_->Port());
    EXPECT_TRUE(isOk(client.query("admin", {{"isMaster", int32_t{1}}})));
    // At wire version 6, OP_QUERY after the handshake gets an error reply rather than a closed
    // connection.
    bson::D refused = client.query("test", {{"listCollections", int32_t{1}}});
    EXPECT_EQ(errmsg(refused), "OP_QUERY is only accepted for the handshake at wire version 6 and above");
    EXPECT_TRUE(isOk(client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}})));
    wire::Msg noDb;
    noDb.Body = {{"listCollections", int32_t{1}}};
    // An OP_MSG without $db also gets an error reply, and the connection stays usable for the next
    // request.
    client.send(wire::EncodeMsg(client.nextId(), 0, noDb));
    EXPECT_EQ(errmsg(client.readMsgReply()), "OP_MSG requests require a $db argument");
    // A document sequence (kind-1 section) is folded into the body.
    wire::Msg seq;
    seq.Body = {{"delete", "people"}, {"$db", "test"}};
    // The deletes travel as a kind-1 section; they remove Bob and Eve, the two people aged 25.
    seq.Sequences.push_back({"deletes", {bson::D{{"q", bson::D{{"age", int32_t{25}}}}, {"limit", int32_t{0}}}}});
    client.send(wire::EncodeMsg(client.nextId(), 0, seq, /*checksum=*/true));
    bson::D deleted = client.readMsgReply();
    EXPECT_EQ(field(deleted, "n"), bson::Value(int32_t{2})) << bson::FormatValue(deleted);
  }
  // The commands are recorded in order of arrival: the last is the checksummed delete, whose flags
  // hold only the checksum bit, and the earliest came as OP_QUERY.
  const auto received = server_->ReceivedCommands();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().OpCode, wire::kOpMsg);
  EXPECT_EQ(received.back().Database, "test");
  EXPECT_EQ(received.back().Flags, static_cast<int32_t>(wire::kMsgChecksumPresent));
  EXPECT_EQ(received.front().OpCode, wire::kOpQuery);
}

TEST_F(ServerTest, ChecksummedRepliesOnRequest) {
  Options o;
  // Replies are checksummed here even though the request below carries no checksum.
  o.ChecksumReplies = true;
  start(std::move(o));
  RawClient client(server_->Port());
  wire::Msg m;
  m.Body = {{"listDatabases", int32_t{1}}, {"$db", "admin"}};
  client.send(wire::EncodeMsg(client.nextId(), 0, m));
  std::string bytes = client.readMessage();
  auto reply = wire::DecodeMsg(bytes);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // The reply's flags must be exactly the checksum bit, with nothing else set.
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
  // Each unreadable message goes over its own connection, and the server closes it rather than
  // answering.
  for (const auto& bytes : bad) {
    RawClient client(server_->Port());
    client.send(bytes);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST(Server, StartAndStop) {
  // A default Options listens on a port chosen at start, so Port() is non-zero only after Start.
  QuarndServer ephemeral{Options{}};
  ASSERT_TRUE(ephemeral.Start().ok());
  EXPECT_NE(ephemeral.Port(), 0);
  EXPECT_EQ(ephemeral.Address(), format::Sprintf("127.0.0.1:%d", ephemeral.Port()));

  // On a port the test holds, which refuses for certain once the server stops.
  ClosedPort held;
  Options options;
  options.Port = held.Port();
  // The first server listens on the port taken from the held one.
  QuarndServer first(std::move(options));
  ASSERT_TRUE(first.Start().ok());
  Options same;
  same.Port = first.Port();
  // A second server on the same port fails to start, and the listen error names the address.
  auto st = QuarndServer(std::move(same)).Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), format::Sprintf("listen on 127.0.0.1:%d: Address already in use", first.Port()));

  // A connection opened before Stop is closed by it, and after Stop no new connection can be made.
  RawClient open(first.Port());
  EXPECT_TRUE(isOk(open.query("admin", {{"isMaster", int32_t{1}}})));
  first.Stop();
  EXPECT_TRUE(open.closedByPeer());
  EXPECT_FALSE(RawClient(first.Port()).connected());
  first.Stop();  // a second stop is harmless
}

}  // namespace
}  // namespace qtools::testing
