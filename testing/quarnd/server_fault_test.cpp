// The stand-in server's faults: a closed connection, a stall, a failed
// getMore, each kind of malformed reply, listings that never end, and
// several faults at once, each aimed at one collection.
#include <gtest/gtest.h>

#include <set>

#include "testing/quarnd/server_test_support.h"

namespace qtools::testing {
namespace {

using namespace servertest;

TEST_F(ServerTest, CloseAndStall) {
  startDefault();
  // The first two getMore-free requests pass; the third matching one closes.
  server_->SetFault(Fault{FaultKind::Close, "listCollections", 2});
  RawClient client(server_->Port());
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(isOk(client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}})));
  EXPECT_TRUE(isOk(client.query("admin", {{"isMaster", int32_t{1}}})));  // not counted
  // The third listCollections is sent by hand, so the test checks the connection instead of
  // reading a reply.
  wire::Msg m;
  m.Body = {{"listCollections", int32_t{1}}, {"$db", "test"}};
  client.send(wire::EncodeMsg(client.nextId(), 0, m));
  EXPECT_TRUE(client.closedByPeer());

  // The stall replaces the close fault and names no command, yet it catches the isMaster below.
  Fault stall;
  stall.Kind = FaultKind::Stall;
  server_->SetFault(stall);
  // A 200 ms time-out bounds the read, so the stall cannot hang the test.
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
  // With a batch size of 2, the first reply holds 2 of the 5 people and leaves 3 behind the
  // cursor.
  o.BatchSize = 2;
  start(std::move(o));
  RawClient client(server_->Port());
  bson::D first = client.msg("test", sampleCommand("people", 5));
  // The fault turns the next getMore into an error reply with code 96 and the given message.
  server_->SetFault(Fault{.Kind = FaultKind::CommandError,
                          .Command = "getMore",
                          .ErrorCode = 96,
                          .ErrorMessage = "operation was interrupted"});
  bson::D failed = client.msg("test", {{"getMore", cursorId(first)}, {"collection", "people"}});
  EXPECT_EQ(code(failed), 96);
  EXPECT_EQ(errmsg(failed), "operation was interrupted");
  // A default Fault clears the error, and the same cursor then drains to 5 documents in total, so
  // the failed getMore neither consumed a batch nor closed the cursor.
  server_->SetFault(Fault{});
  EXPECT_EQ(drain(client, "test", "people", first).size(), 5u);
}

// Each fault counts and hits only the requests about its own collection.
TEST_F(ServerTest, FaultsAimedAtCollectionsHitOnlyTheirOwn) {
  Options o;
  o.Data = testData();
  o.Data.AddDocument("test", "pets", bson::D{{"name", "Rex"}});
  // This fault has no After, so it hits the first aggregate on people.
  o.InitialFault = {.Kind = FaultKind::CommandError, .Command = "aggregate", .ErrorMessage = "people refused",
                    .Collection = "people"};
  // The pets fault names no command and has After 1: one pets request of any kind passes, and the
  // next fails.
  o.MoreFaults = {{.Kind = FaultKind::CommandError, .After = 1, .ErrorMessage = "pets refused",
                   .Collection = "pets"}};
  start(std::move(o));
  RawClient client(server_->Port());
  EXPECT_EQ(errmsg(client.msg("test", sampleCommand("people", 5))), "people refused");
  // listIndexes on people passes because the people fault names aggregate only.
  EXPECT_TRUE(isOk(client.msg("test", {{"listIndexes", "people"}, {"cursor", bson::D{}}})));
  EXPECT_TRUE(isOk(client.msg("test", sampleCommand("pets", 1))));  // the one pets request let pass
  // A different command from the first pets request is refused, since the pets fault counts every
  // request about pets.
  EXPECT_EQ(errmsg(client.msg("test", {{"listIndexes", "pets"}, {"cursor", bson::D{}}})), "pets refused");
  // listCollections is about no single collection, so neither fault touches it.
  EXPECT_TRUE(isOk(client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}})));
}

// The listing the fault names gets a made-up cursor that stays open, every
// batch full of entries not listed before; other listings stay real.
TEST_F(ServerTest, EndlessListingsNeverRepeatAnEntry) {
  Options o;
  o.Data = testData();
  // A batch size of 3 means the first reply and three getMores give 4 × 3 = 12 entries.
  o.BatchSize = 3;
  // Each made-up index name is 40 characters long.
  o.InitialFault = {.Kind = FaultKind::EndlessListing, .Command = "listIndexes", .NameLength = 40};
  start(std::move(o));
  RawClient client(server_->Port());
  // The fault names listIndexes, so listCollections still returns the real collections.
  const bson::D collections = client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
  EXPECT_EQ(names(batch(collections)), (std::vector<std::string>{"people", "system.indexes"}));

  bson::D reply = client.msg("test", {{"listIndexes", "people"}, {"cursor", bson::D{}}});
  const int64_t id = cursorId(reply);
  EXPECT_NE(id, 0);
  // The made-up cursor's namespace is "test.$cmd.listIndexes.people", so each getMore names the
  // collection "$cmd.listIndexes.people".
  EXPECT_EQ(field(reply, "cursor.ns"), bson::Value("test.$cmd.listIndexes.people"));
  std::vector<bson::D> listed = batch(reply);
  for (int i = 0; i < 3; ++i) {
    reply = client.msg("test", {{"getMore", id}, {"collection", "$cmd.listIndexes.people"}});
    // The id never changes and never drops to 0: the cursor does not end.
    EXPECT_EQ(cursorId(reply), id);
    const auto more = batch(reply, "nextBatch");
    listed.insert(listed.end(), more.begin(), more.end());
  }
  ASSERT_EQ(listed.size(), 12u);
  std::set<std::string> distinct;
  for (const auto& index : listed) {
    const std::string name = field(index, "name").as<std::string>();
    EXPECT_EQ(name.size(), 40u) << name;
    EXPECT_EQ(field(index, "ns"), bson::Value("test.people"));
    EXPECT_TRUE(field(index, "key").is<bson::D>());
    distinct.insert(name);
  }
  // All 12 names are distinct, so no entry is repeated across the batches.
  EXPECT_EQ(distinct.size(), listed.size());
}

TEST_F(ServerTest, MalformedReplies) {
  startDefault();
  struct Case {
    Malformation kind;
    bool opMsg;
  };
  // Most kinds are tried over OP_MSG only; the two body faults are also tried against an OP_QUERY
  // request, so the OP_REPLY path is covered too.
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
    // Each case opens a fresh connection after setting its fault.
    RawClient client(server_->Port());
    if (c.opMsg) {
      wire::Msg m;
      m.Body = {{"listDatabases", int32_t{1}}, {"$db", "admin"}};
      // The request carries no checksum.
      client.send(wire::EncodeMsg(client.nextId(), 0, m, /*checksum=*/false));
    } else {
      wire::Query q;
      q.FullCollectionName = "admin.$cmd";
      q.Document = {{"isMaster", int32_t{1}}};
      client.send(wire::EncodeQuery(client.nextId(), q));
    }
    std::string bytes = client.readMessage();
    auto header = wire::DecodeHeader(bytes);
    // The case's position in the array labels failure messages.
    const int index = static_cast<int>(&c - cases);
    switch (c.kind) {
      // A message length that is too short or too large makes the header itself fail to decode.
      case Malformation::ShortMessageLength:
      case Malformation::OversizeMessageLength:
        EXPECT_FALSE(header.ok()) << index;
        break;
      // The header decodes, but its responseTo differs from the request just sent.
      case Malformation::WrongResponseTo:
        ASSERT_TRUE(header.ok());
        EXPECT_NE(header->ResponseTo, client.lastId());
        break;
      case Malformation::MoreToCome: {
        auto msg = wire::DecodeMsg(bytes);
        ASSERT_TRUE(msg.ok());
        // The reply decodes but has the moreToCome flag set.
        EXPECT_TRUE(msg->FlagBits & wire::kMsgMoreToCome);
        break;
      }
      // For the two body faults the header is fine, but decoding the reply in the format that
      // matches the request (OP_MSG or OP_REPLY) fails.
      default:
        ASSERT_TRUE(header.ok()) << index;
        EXPECT_FALSE(c.opMsg ? wire::DecodeMsg(bytes).ok() : wire::DecodeReply(bytes).ok()) << index;
    }
  }
}

}  // namespace
}  // namespace qtools::testing
