// The stand-in server's faults: a closed connection, a stall, a failed
// getMore, and each kind of malformed reply.
#include <gtest/gtest.h>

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
  wire::Msg m;
  m.Body = {{"listCollections", int32_t{1}}, {"$db", "test"}};
  client.send(wire::EncodeMsg(client.nextId(), 0, m));
  EXPECT_TRUE(client.closedByPeer());

  Fault stall;
  stall.Kind = FaultKind::Stall;
  server_->SetFault(stall);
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
  server_->SetFault(Fault{.Kind = FaultKind::CommandError,
                          .Command = "getMore",
                          .ErrorCode = 96,
                          .ErrorMessage = "operation was interrupted"});
  bson::D failed = client.msg("test", {{"getMore", cursorId(first)}, {"collection", "people"}});
  EXPECT_EQ(code(failed), 96);
  EXPECT_EQ(errmsg(failed), "operation was interrupted");
  server_->SetFault(Fault{});
  EXPECT_EQ(drain(client, "test", "people", first).size(), 5u);
}

TEST_F(ServerTest, MalformedReplies) {
  startDefault();
  struct Case {
    Malformation kind;
    bool opMsg;
  };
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
    const int index = static_cast<int>(&c - cases);
    switch (c.kind) {
      case Malformation::ShortMessageLength:
      case Malformation::OversizeMessageLength:
        EXPECT_FALSE(header.ok()) << index;
        break;
      case Malformation::WrongResponseTo:
        ASSERT_TRUE(header.ok());
        EXPECT_NE(header->ResponseTo, client.lastId());
        break;
      case Malformation::MoreToCome: {
        auto msg = wire::DecodeMsg(bytes);
        ASSERT_TRUE(msg.ok());
        EXPECT_TRUE(msg->FlagBits & wire::kMsgMoreToCome);
        break;
      }
      default:
        ASSERT_TRUE(header.ok()) << index;
        EXPECT_FALSE(c.opMsg ? wire::DecodeMsg(bytes).ok() : wire::DecodeReply(bytes).ok()) << index;
    }
  }
}

}  // namespace
}  // namespace qtools::testing
