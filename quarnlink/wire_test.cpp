// Message framing tests: a hand-written OP_QUERY, round trips of the three
// messages with their options, and the refusals of broken or hostile frames.
#include "quarnlink/wire.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/bson/hex_bytes.h"

namespace quarnlink::wire {
namespace {

using bson::D;
using bson::Value;

// Overwrites the four bytes at `at` with `v` in little-endian order, the order of every int32
// field in a frame: 58 becomes 3a 00 00 00 and -1 becomes ff ff ff ff. `msg` must already hold at
// + 4 bytes.
void setInt32(std::string& msg, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) msg[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

TEST(Wire, HandshakeQueryByHand) {
  // Length 58 is 16 header bytes, 4 flag bytes, 11 for "admin.$cmd" with its NUL, 8 for skip and
  // return, and 19 (0x13) for the document: 4 size, 1 type, 9 for "isMaster" with its NUL, 4 for
  // the int32 and 1 terminator.
  const std::string bytes = bson::testsupport::HexBytes(
      "3a000000 01000000 00000000 d4070000"  // header: length 58, request 1, OP_QUERY
      "00000000 61646d696e2e24636d6400"      // flags, "admin.$cmd"
      "00000000 ffffffff"                    // skip 0, return -1
      "13000000 10 69734d617374657200 01000000 00");  // {isMaster: 1}
  // Left at their defaults, flags are 0, skip 0, return -1 and the selector absent, so the encoder
  // must write nothing after the document to equal `bytes`.
  Query q;
  q.FullCollectionName = "admin.$cmd";
  q.Document = D{{"isMaster", Value(int32_t{1})}};
  EXPECT_EQ(EncodeQuery(1, q), bytes);

  auto h = DecodeHeader(bytes);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->MessageLength, 58);
  EXPECT_EQ(h->RequestID, 1);
  EXPECT_EQ(h->ResponseTo, 0);
  EXPECT_EQ(h->OpCode, kOpQuery);
  auto decoded = DecodeQuery(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->FullCollectionName, "admin.$cmd");
  EXPECT_EQ(decoded->NumberToReturn, -1);
  EXPECT_EQ(decoded->Document, q.Document);
  // Nothing follows the document, so decoding leaves the selector absent rather than empty.
  EXPECT_FALSE(decoded->Selector.has_value());
}

TEST(Wire, RoundTrips) {
  // The aggregate order is Flags, FullCollectionName, NumberToSkip, NumberToReturn, Document,
  // Selector; the selector is set here, so it is encoded after the document and must come back
  // equal.
  Query q{kQuerySecondaryOk, "db.$cmd", 0, -1, D{{"find", Value("c")}}, D{{"a", Value(int32_t{1})}}};
  auto query = DecodeQuery(EncodeQuery(7, q));
  ASSERT_TRUE(query.ok()) << query.error().Message();
  EXPECT_EQ(query->Flags, kQuerySecondaryOk);
  EXPECT_EQ(query->Selector, q.Selector);

  // A cursor ID of 2^40 does not fit in 32 bits, so an equal decode shows that all 8 bytes of the
  // field survive.
  Reply r{0, int64_t{1} << 40, 0, {D{{"ok", Value(1.0)}}, D{{"x", Value("y")}}}};
  const std::string replyBytes = EncodeReply(9, 7, r);
  EXPECT_EQ(DecodeHeader(replyBytes)->ResponseTo, 7);
  auto reply = DecodeReply(replyBytes);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->CursorID, int64_t{1} << 40);
  EXPECT_EQ(reply->Documents, r.Documents);

  // The second sequence has no documents, so a section holding only its size and identifier must
  // decode to an empty list.
  Msg m{kMsgExhaustAllowed, D{{"insert", Value("c")}, {"$db", Value("db")}},
        {{"documents", {D{{"a", Value(int32_t{1})}}, D{{"a", Value(int32_t{2})}}}}, {"empty", {}}}};
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum);
    const std::string bytes = EncodeMsg(3, 2, m, checksum);
    auto msg = DecodeMsg(bytes);
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    // When EncodeMsg added a checksum, decoding keeps bit 0 in FlagBits next to the exhaust bit
    // the caller set.
    EXPECT_EQ(msg->FlagBits, checksum ? (kMsgExhaustAllowed | kMsgChecksumPresent) : kMsgExhaustAllowed);
    EXPECT_EQ(msg->Body, m.Body);
    ASSERT_EQ(msg->Sequences.size(), 2u);
    EXPECT_EQ(msg->Sequences[0].Identifier, "documents");
    EXPECT_EQ(msg->Sequences[0].Documents, m.Sequences[0].Documents);
    EXPECT_TRUE(msg->Sequences[1].Documents.empty());
  }
}

TEST(Wire, Crc32cKnownValues) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
}

// A length of exactly 16, a header with no body, is the smallest that is accepted.
TEST(Wire, HeaderLengthBounds) {
  std::string header = bson::testsupport::HexBytes("10000000 01000000 00000000 01000000");
  EXPECT_TRUE(DecodeHeader(header).ok());
  setInt32(header, 0, 15);
  EXPECT_EQ(DecodeHeader(header).error().Message(), "wire: message length 15 is outside the allowed 16 to 48000000 bytes");
  // One byte over the default limit is refused, but it is accepted once the caller passes a larger
  // limit.
  setInt32(header, 0, 48000001);
  EXPECT_EQ(DecodeHeader(header).error().Message(),
            "wire: message length 48000001 is outside the allowed 16 to 48000000 bytes");
  EXPECT_TRUE(DecodeHeader(header, 64000000).ok());
  setInt32(header, 0, -5);
  EXPECT_FALSE(DecodeHeader(header).ok());
  EXPECT_EQ(DecodeHeader("short").error().Message(), "wire: message header needs 16 bytes, 5 were given");
}

// Each case breaks a valid message in one way.
TEST(Wire, BrokenMessagesAreRefused) {
  const D ok{{"ok", Value(1.0)}};
  // The reply is 53 bytes: 36 for header, flags, cursor ID, startingFrom and numberReturned (at
  // offset 32), then the 17-byte {ok: 1.0}. The OP_MSG is 38 bytes: flag bits at 16, kind byte at
  // 20, body at 21; `summed` adds 4 checksum bytes.
  const std::string reply = EncodeReply(2, 1, Reply{0, 0, 0, {ok}});
  const std::string msg = EncodeMsg(2, 1, Msg{0, ok, {}});
  const std::string summed = EncodeMsg(2, 1, Msg{0, ok, {}}, true);
  struct Case {
    const char* name;
    std::string bytes;
    bool isMsg;
    std::string error;
  };
  auto edit = [](std::string bytes, size_t at, int32_t v) {
    setInt32(bytes, at, v);
    return bytes;
  };
  // Flipping one bit leaves the frame well formed, so only the checksum comparison can refuse it.
  std::string flipped = summed;
  flipped[25] ^= 1;  // inside the body
  std::string unknownKind = msg;
  // Byte 20 is the first section's kind byte; 0 is a body and 1 a document sequence, so 2 is
  // unknown.
  unknownKind[20] = 2;
  // The 36 bytes before the first document, then an 8-byte document whose only element has type
  // 0x13, which puts the type byte at offset 40; the length is rewritten to 44 so the length check
  // passes.
  const std::string badDoc = reply.substr(0, 36) + bson::testsupport::HexBytes("08000000 13 6100 00");
  std::string badDocFramed = badDoc;
  setInt32(badDocFramed, 0, static_cast<int32_t>(badDoc.size()));
  // Appending everything after the flag bits repeats the kind-0 section, so a second body starts
  // at 38; the header is set to the new length, 56.
  const std::string twoBodies = msg + msg.substr(20);
  std::string twoBodiesFramed = twoBodies;
  setInt32(twoBodiesFramed, 0, static_cast<int32_t>(twoBodies.size()));
  std::string noBody = msg.substr(0, 20);
  setInt32(noBody, 0, 20);
  // 22 bytes with the checksum bit set: only 2 bytes follow the flags, fewer than the 4 a checksum
  // needs.
  std::string noRoom = msg.substr(0, 22);
  setInt32(noRoom, 0, 22);
  setInt32(noRoom, 16, static_cast<int32_t>(kMsgChecksumPresent));
  // The header counts the extra byte (54), so the length check passes and the byte after the last
  // document is what gets refused.
  std::string trailing = reply + "x";
  setInt32(trailing, 0, static_cast<int32_t>(trailing.size()));

  // With numberReturned 0, the whole 17-byte document at offset 36 is left over, which gives the
  // trailing-bytes error rather than a count error.
  const Case cases[] = {
      {"length disagrees", edit(reply, 0, 40), false, "wire: message length 40 does not match the 53 bytes of the message"},
      {"wrong opcode", reply, true, "wire: expected OP_MSG, got OP_REPLY"},
      {"fewer documents than declared", edit(reply, 32, 2), false, "wire: OP_REPLY declares 2 documents but holds 1"},
      {"negative count", edit(reply, 32, -1), false, "wire: OP_REPLY declares -1 documents"},
      {"more documents than declared", edit(reply, 32, 0), false,
       "wire: OP_REPLY has 17 bytes after its last document at offset 36"},
      {"trailing byte", trailing, false, "wire: OP_REPLY has 1 bytes after its last document at offset 53"},
      {"bad document", badDocFramed, false,
       "wire: OP_REPLY document: bson: unknown element type 0x13 for field \"a\" at offset 40"},
      {"truncated reply", edit(reply.substr(0, 30), 0, 30), false,
       "wire: OP_REPLY is truncated at offset 28: startingFrom needs 4 bytes, 2 remain"},
      {"required flag bit", edit(msg, 16, 1 << 2), true, "wire: OP_MSG sets the unknown required flag bits 0x0004"},
      {"checksum mismatch", flipped, true, ""},
      {"checksum without room", noRoom, true,
       "wire: OP_MSG announces a checksum but has no room for it"},
      {"unknown section kind", unknownKind, true, "wire: OP_MSG section at offset 20 has the unknown kind 2"},
      {"second body", twoBodiesFramed, true, "wire: OP_MSG has a second body section at offset 38"},
      {"no body", noBody, true, "wire: OP_MSG has no body section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qtools::Error err = c.isMsg ? DecodeMsg(c.bytes).error() : DecodeReply(c.bytes).error();
    // An empty expected error marks the checksum case, whose message goes on with computed hex
    // values, so only its start is compared.
    if (c.error.empty()) {
      EXPECT_EQ(err.Message().rfind("wire: OP_MSG checksum 0x", 0), 0u) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

TEST(Wire, SequenceSizeMustFit) {
  Msg m{0, D{{"a", Value(int32_t{1})}}, {{"docs", {D{{"b", Value(int32_t{2})}}}}}};
  std::string bytes = EncodeMsg(1, 0, m);
  // The body {a: 1} takes 12 bytes (4 size, 1 type, 2 name, 4 int32, 1 end), so the kind-1 size
  // field starts at 34; the sequence is 21 bytes: 4 size, 5 for "docs" with its NUL, and the
  // 12-byte {b: 2}.
  const size_t sizeAt = 16 + 4 + 1 + 12 + 1;  // header, flags, kind 0, body, kind 1
  setInt32(bytes, sizeAt, 1000);
  EXPECT_EQ(DecodeMsg(bytes).error().Message(),
            "wire: OP_MSG section at offset 34: size 1000 does not fit the 21 bytes that remain");
  setInt32(bytes, sizeAt, 10);  // ends inside the document
  // Size 10 covers the size field, the identifier and 1 byte of the document at 43, so the
  // document reader refuses it, not the section check.
  EXPECT_EQ(DecodeMsg(bytes).error().Message(),
            "wire: OP_MSG document sequence: bson: document at offset 43 is truncated: 1 bytes remain, at least 5 are needed");
}

// A stored document may nest 100 levels from its own top wherever a message
// carries it: in the cursor batch of a reply body, three levels down, or in
// a document sequence, at the top. One level more is refused, decoded or
// viewed alike.
TEST(Wire, CarriedDocumentsNestAsDeepAsStoredOnes) {
  // Builds `levels` nested documents, {n: levels} wrapped in {d: ...} levels - 1 times: nested(3)
  // is {d: {d: {n: 3}}}.
  auto nested = [](int levels) {
    D doc{{"n", Value(int32_t{levels})}};
    for (int i = 1; i < levels; ++i) doc = D{{"d", Value(std::move(doc))}};
    return doc;
  };
  // Puts the document in body.cursor.firstBatch, which is the kBodyEnvelopeLevels levels a body
  // wraps around what it carries.
  auto cursorReply = [&](int levels) {
    const bson::Array batch{Value(nested(levels))};
    return D{{"cursor", Value(D{{"id", Value(int64_t{0})}, {"firstBatch", Value(batch)}})}, {"ok", Value(1.0)}};
  };
  struct Case {
    const char* name;
    std::function<std::string(int levels)> message;
    bool isMsg;
    std::string tooDeep;  // the error of a document one level deeper
  };
  // The OP_REPLY offset is 15 above the OP_MSG body offset (783 against 768), which is the 36-byte
  // reply prefix less the 21 bytes before an OP_MSG body, so both point at the same place in the
  // carried document.
  const Case cases[] = {
      {"OP_MSG body", [&](int n) { return EncodeMsg(2, 1, Msg{0, cursorReply(n), {}}); }, true,
       "wire: OP_MSG body: bson: document at offset 768 nests deeper than 100 levels"},
      {"OP_REPLY document", [&](int n) { return EncodeReply(2, 1, Reply{0, 0, 0, {cursorReply(n)}}); }, false,
       "wire: OP_REPLY document: bson: document at offset 783 nests deeper than 100 levels"},
      {"document sequence",
       [&](int n) { return EncodeMsg(2, 1, Msg{0, D{{"ok", Value(1.0)}}, {{"docs", {nested(n)}}}}); }, true,
       "wire: OP_MSG document sequence: bson: document at offset 748 nests deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At bson::kMaxNestingDepth the message must pass; one level more must fail with the same
    // message through both the decoding and the in-place view functions.
    const std::string fits = c.message(bson::kMaxNestingDepth);
    const std::string tooDeep = c.message(bson::kMaxNestingDepth + 1);
    if (c.isMsg) {
      EXPECT_TRUE(DecodeMsg(fits).ok());
      EXPECT_TRUE(ViewMsg(fits).ok());
      EXPECT_EQ(DecodeMsg(tooDeep).error().Message(), c.tooDeep);
      EXPECT_EQ(ViewMsg(tooDeep).error().Message(), c.tooDeep);
    } else {
      EXPECT_TRUE(DecodeReply(fits).ok());
      EXPECT_TRUE(ViewReply(fits).ok());
      EXPECT_EQ(DecodeReply(tooDeep).error().Message(), c.tooDeep);
      EXPECT_EQ(ViewReply(tooDeep).error().Message(), c.tooDeep);
    }
  }
}

}  // namespace
}  // namespace quarnlink::wire
