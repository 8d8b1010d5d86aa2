// The stand-in server's aggregation with $sample, its refusals, cursors
// with getMore and killCursors, the bytes of cursor replies, and cursors
// that outlive a delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/bson/codec.h"
#include "testing/quarnd/server_test_support.h"

namespace qtools::testing {
namespace {

using namespace servertest;
using ::testing::ElementsAre;

TEST_F(ServerTest, SampleDrawsWithoutReplacementAndFollowsTheSeed) {
  Options o;
  o.Data = testData();
  o.SampleSeed = 42;
  start(std::move(o));
  RawClient client(server_->Port());

  for (int32_t size : {3, 5, 1000}) {
    // The count is taken over the drained result, so the checks cover every document the cursor
    // delivers and not only the first batch.
    auto docs = drain(client, "test", "people", client.msg("test", sampleCommand("people", size)));
    std::set<std::string> distinct;
    for (const auto& n : names(docs)) distinct.insert(n);
    EXPECT_EQ(docs.size(), std::min<size_t>(size, 5)) << size;
    // When the distinct names count as many as the documents, no document was drawn twice within
    // one sample.
    EXPECT_EQ(distinct.size(), docs.size()) << size;
  }
  // $sample on a collection that holds no documents yields an empty first batch.
  EXPECT_TRUE(batch(client.msg("test", sampleCommand("ghost", 10))).empty());

  // Two servers with one seed draw the same samples in the same order.
  auto draws = [](uint64_t seed) {
    // Each call builds its own server from the same data, so the comparison does not depend on the
    // fixture's server or on draws it has already made.
    Options seeded;
    seeded.Data = testData();
    seeded.SampleSeed = seed;
    QuarndServer s(std::move(seeded));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a lambda that
    // returns a value.
    EXPECT_TRUE(s.Start().ok());
    RawClient c(s.Port());
    std::vector<std::string> out;
    // There are three draws of 3 on one server, nine names in all, so the generator's state
    // carried from one command to the next must also repeat, not just the first draw.
    for (int i = 0; i < 3; ++i) {
      for (const auto& n : names(batch(c.msg("test", sampleCommand("people", 3))))) out.push_back(n);
    }
    return out;
  };
  // Two separate servers seeded with 7 must give the same nine names in the same order.
  EXPECT_EQ(draws(7), draws(7));
}

TEST_F(ServerTest, AggregateRefusals) {
  Options o;
  o.Data = testData();
  // With the stage switched off, $sample is refused with the same code and message form as $match,
  // which this server never accepts.
  o.SampleStage = false;
  start(std::move(o));
  RawClient client(server_->Port());
  struct Case {
    bson::D cmd;
    int32_t code;
    std::string errmsg;
  };
  // A missing cursor document gives 9, a pipeline sent as a document instead of an array gives 14,
  // and a non-string collection name gives 73.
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
    // ok is compared with the double 0.0.
    EXPECT_EQ(field(reply, "ok"), bson::Value(0.0));
    EXPECT_EQ(code(reply), c.code) << c.errmsg;
    EXPECT_EQ(errmsg(reply), c.errmsg);
  }
  // A default topology is set before the last request, and the expected code is still 40324, so
  // the $sample switch comes from Options and not from the topology.
  Topology t;
  server_->SetTopology(t);
  bson::D wrongSize = client.msg("test", {{"aggregate", "people"},
                                          {"pipeline", bson::Array{bson::D{{"$sample", bson::D{{"size", "x"}}}}}},
                                          {"cursor", bson::D{}}});
  EXPECT_EQ(code(wrongSize), 40324);  // the stage itself is refused first on this server
}

TEST_F(ServerTest, CursorsBatchGetMoreAndKill) {
  Options o;
  o.Data = testData();
  // With a batch size of 2, a cursor over the five people yields batches of 2, 2 and 1.
  o.BatchSize = 2;
  start(std::move(o));
  RawClient client(server_->Port());

  // The first reply carries 2 documents and leaves the cursor open for the remaining 3.
  bson::D first = client.msg("test", sampleCommand("people", 5));
  ASSERT_TRUE(isOk(first));
  EXPECT_EQ(batch(first).size(), 2u);
  // cursor.ns joins the database and collection as "test.people".
  EXPECT_EQ(field(first, "cursor.ns"), bson::Value("test.people"));
  const int64_t id = cursorId(first);
  EXPECT_GT(id, int64_t{1} << 32);  // ids need all 64 bits
  EXPECT_EQ(server_->OpenCursors(), 1u);

  bson::D next = client.msg("test", {{"getMore", id}, {"collection", "people"}});
  EXPECT_EQ(batch(next, "nextBatch").size(), 2u);
  EXPECT_EQ(cursorId(next), id);
  // The getMore asks for 10, but only 1 document is left, so the cursor is used up, reports id 0
  // and is dropped from the open count.
  bson::D last = client.msg("test", {{"getMore", id}, {"collection", "people"}, {"batchSize", int32_t{10}}});
  EXPECT_EQ(batch(last, "nextBatch").size(), 1u);
  EXPECT_EQ(cursorId(last), 0);
  EXPECT_EQ(server_->OpenCursors(), 0u);
  // Once a cursor is exhausted its id is unknown to the server, and a getMore on it gets code 43.
  bson::D gone = client.msg("test", {{"getMore", id}, {"collection", "people"}});
  EXPECT_EQ(code(gone), 43);
  EXPECT_EQ(errmsg(gone), format::Sprintf("no open cursor with id %d", id));

  // A first batch size in the command's cursor document; a cursor killed early.
  bson::D empty = client.msg("test", sampleCommand("people", 5, {{"batchSize", int32_t{0}}}));
  EXPECT_TRUE(batch(empty).empty());
  const int64_t open = cursorId(empty);
  // The same id cast to int32 is refused with 14, the code the aggregate case above uses for a
  // field of the wrong type; because the id exceeds 2^32, the cast also changes its value.
  EXPECT_EQ(code(client.msg("test", {{"getMore", static_cast<int32_t>(open)}, {"collection", "people"}})), 14);
  // The right id with a different collection is refused with 13, and the cursor survives both
  // refusals, since killCursors still finds it.
  EXPECT_EQ(code(client.msg("test", {{"getMore", open}, {"collection", "other"}})), 13);
  // One real id and one never issued: killCursors sorts them into cursorsKilled and
  // cursorsNotFound, each list keeping the ids as int64.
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
  // The documents mix many BSON types: ObjectId, datetime, binary, arrays nested in arrays and
  // documents, an int64 _id, a regex, null, and an empty document and array, so the byte
  // comparison covers each type's encoding.
  o.Data.AddDocument("test", "mixed",
                     {{"_id", bson::ObjectId{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
                      {"when", bson::DateTime{1456841109123}},
                      {"bin", bson::Binary{4, std::string(16, '\x07')}},
                      {"nested", bson::D{{"list", bson::Array{int32_t{1}, bson::Array{"x"}, bson::D{{"y", 2.5}}}}}}});
  o.Data.AddDocument("test", "mixed", {{"_id", int64_t{1} << 40}, {"re", bson::RegEx{"^a", "i"}}, {"n", bson::Null{}}});
  o.Data.AddDocument("test", "mixed", {{"_id", "three"}, {"empty", bson::D{}}, {"none", bson::Array{}}});
  // Replies carry a checksum, so expectedMsg encodes with the checksum too, and the two encodings
  // can match byte for byte.
  o.ChecksumReplies = true;
  start(std::move(o));
  // The expected batches are built from the documents as the server stores them.
  const std::vector<bson::D> stored = server_->Documents("test", "mixed");
  ASSERT_EQ(stored.size(), 3u);
  // The reply is rebuilt in the field order cursor{id, ns, batch} then ok, since the comparison is
  // on bytes and field order changes them.
  auto cursorReply = [&](int64_t id, const char* batchField, size_t from, size_t to) {
    // from and to are half-open indices: (0, 2) takes the first two documents and (2, 3) the
    // third.
    bson::Array docs(stored.begin() + static_cast<std::ptrdiff_t>(from), stored.begin() + static_cast<std::ptrdiff_t>(to));
    return bson::D{{"cursor", bson::D{{"id", id}, {"ns", "test.mixed"}, {batchField, std::move(docs)}}}, {"ok", 1.0}};
  };

  RawClient client(server_->Port());
  // Sends an OP_MSG command; the reply message as received.
  auto exchange = [&](bson::D cmd) {
    // $db goes last in the body, after the command's own fields.
    cmd.push_back({"$db", "test"});
    wire::Msg m;
    m.Body = std::move(cmd);
    // The request is sent with flags 0 and no checksum, yet the reply is checksummed, because
    // ChecksumReplies sets that.
    client.send(wire::EncodeMsg(client.nextId(), 0, m));
    return client.readMessage();
  };
  // The server picks its own requestID, so the expected message copies it from the received header
  // and takes responseTo from the client's last request id.
  auto expectedMsg = [&](const std::string& received, bson::D body) {
    wire::Msg m;
    m.Body = std::move(body);
    return wire::EncodeMsg(wire::DecodeHeader(received)->RequestID, client.lastId(), m, /*checksum=*/true);
  };
  // A batchSize of 2 on find splits the three documents into 0–1 in the first reply and 2 in the
  // getMore.
  const std::string first = exchange({{"find", "mixed"}, {"batchSize", int32_t{2}}});
  auto decoded = wire::DecodeMsg(first);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const int64_t id = cursorId(decoded->Body);
  // The id must be non-zero, since it is written into the expected bytes and used by the getMore
  // that follows.
  ASSERT_NE(id, 0);
  EXPECT_EQ(first, expectedMsg(first, cursorReply(id, "firstBatch", 0, 2)));
  const std::string last = exchange({{"getMore", id}, {"collection", "mixed"}});
  // The getMore returns the last document and closes the cursor, so the expected reply carries id
  // 0 and a nextBatch.
  EXPECT_EQ(last, expectedMsg(last, cursorReply(0, "nextBatch", 2, 3)));
  // The aggregate has no batchSize, and all three documents come back in its first batch with id
  // 0.
  const std::string all = exchange({{"aggregate", "mixed"}, {"pipeline", bson::Array{}}, {"cursor", bson::D{}}});
  EXPECT_EQ(all, expectedMsg(all, cursorReply(0, "firstBatch", 0, 3)));

  // Below wire version 6 the same reply travels in OP_REPLY.
  Topology five;
  // At wire version 5 commands go as OP_QUERY to "<db>.$cmd", and the reply comes back as
  // OP_REPLY.
  five.MaxWireVersion = 5;
  server_->SetTopology(five);
  // A new connection is opened after the topology change.
  RawClient old(server_->Port());
  wire::Query q;
  q.FullCollectionName = "test.$cmd";
  q.Document = {{"repairCursor", "mixed"}};
  old.send(wire::EncodeQuery(old.nextId(), q));
  const std::string repaired = old.readMessage();
  wire::Reply expected;
  expected.Documents.push_back(cursorReply(0, "firstBatch", 0, 3));
  // The OP_REPLY carries the same cursor document as the single reply document, with no checksum.
  EXPECT_EQ(repaired, wire::EncodeReply(wire::DecodeHeader(repaired)->RequestID, old.lastId(), expected));
}

// A delete changes what later commands see, while a cursor opened before it
// goes on serving the documents it was opened on.
TEST_F(ServerTest, DeleteLeavesOpenCursorsTheirDocuments) {
  startDefault();
  RawClient client(server_->Port());
  // Two cursors are opened before the delete, and both still hold documents to deliver: find with
  // 2 of 5 sent and $sample with 1 of 5 sent.
  bson::D found = client.msg("test", {{"find", "people"}, {"batchSize", int32_t{2}}});
  bson::D sampled = client.msg("test", sampleCommand("people", 5, {{"batchSize", int32_t{1}}}));
  // limit 0 removes every match, so both people aged 31 go.
  bson::D deleted = client.msg(
      "test", {{"delete", "people"}, {"deletes", bson::Array{bson::D{{"q", bson::D{{"age", int32_t{31}}}}, {"limit", int32_t{0}}}}}});
  ASSERT_EQ(field(deleted, "n"), bson::Value(int32_t{2}));

  // The find cursor still yields all five names in their stored order, including the two just
  // deleted.
  EXPECT_THAT(names(drain(client, "test", "people", found)), ElementsAre("Ann", "Bob", "Cid", "Dee", "Eve"));
  EXPECT_EQ(drain(client, "test", "people", sampled).size(), 5u);

  // A find issued after the delete sees only the three remaining people.
  EXPECT_THAT(names(batch(client.msg("test", {{"find", "people"}}))), ElementsAre("Bob", "Dee", "Eve"));
  auto resampled = names(drain(client, "test", "people", client.msg("test", sampleCommand("people", 10))));
  // A sample of 10 is capped at the three remaining documents; they are compared as a set because
  // the sample's order is random.
  EXPECT_EQ(std::set<std::string>(resampled.begin(), resampled.end()), (std::set<std::string>{"Bob", "Dee", "Eve"}));
  EXPECT_THAT(names(batch(client.msg("test", {{"repairCursor", "people"}}))), ElementsAre("Bob", "Dee", "Eve"));
  // The expected sizeOnDisk is the sum of the marshalled byte lengths of the remaining people
  // documents, as a double, so the deleted documents must no longer count.
  double size = 0;
  for (const auto& d : server_->Documents("test", "people")) size += static_cast<double>(bson::Marshal(d).size());
  bson::D listing = client.msg("admin", {{"listDatabases", int32_t{1}}});
  ASSERT_TRUE(isOk(listing)) << bson::FormatValue(listing);
  // Only the "test" entry is checked; if it were missing, the loop would check nothing.
  for (const auto& entry : field(listing, "databases").as<bson::Array>()) {
    if (field(entry.as<bson::D>(), "name") == bson::Value("test")) {
      EXPECT_EQ(field(entry.as<bson::D>(), "sizeOnDisk"), bson::Value(size));
    }
  }
}

}  // namespace
}  // namespace qtools::testing
