// Message framing of the Quarnbase wire protocol: the 16-byte header and the
// three messages OP_QUERY, OP_REPLY and OP_MSG, encoded to and decoded from
// byte strings. Client and server both frame with these functions; decoding
// refuses what does not fit its declared lengths and never reads past them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "quarnlink/bson.h"

namespace quarnlink::wire {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpMsg = 2013;

//! Length of the message header.
inline constexpr int32_t kHeaderSize = 16;
//! Largest message accepted before a handshake states the server's own limit.
inline constexpr int32_t kDefaultMaxMessageSize = 48000000;

//! The levels a command or reply body wraps around the stored documents it
//! carries: the body, a cursor and its batch ({cursor: {firstBatch: [doc]}}).
//! A body's nesting is counted from this many levels above a stored
//! document's top, so each document it carries may nest as deeply as a
//! stored one: bson::kMaxNestingDepth levels from its own top.
inline constexpr int kBodyEnvelopeLevels = 3;

//! OP_QUERY flag: reads from a secondary are allowed.
inline constexpr int32_t kQuerySecondaryOk = 1 << 2;
//! OP_REPLY flags.
inline constexpr int32_t kReplyCursorNotFound = 1 << 0;
inline constexpr int32_t kReplyQueryFailure = 1 << 1;
//! OP_MSG flag bits.
inline constexpr uint32_t kMsgChecksumPresent = 1u << 0;
inline constexpr uint32_t kMsgMoreToCome = 1u << 1;
inline constexpr uint32_t kMsgExhaustAllowed = 1u << 16;

//! The header that starts every message.
struct Header {
  int32_t MessageLength = 0;  // the whole message, header included
  int32_t RequestID = 0;
  int32_t ResponseTo = 0;  // the request answered; 0 in requests
  int32_t OpCode = 0;
};

//! OP_QUERY: a command (on "<db>.$cmd") or query.
struct Query {
  int32_t Flags = 0;
  std::string FullCollectionName;
  int32_t NumberToSkip = 0;
  int32_t NumberToReturn = -1;
  bson::D Document;
  std::optional<bson::D> Selector;
};

//! OP_REPLY: the answer to an OP_QUERY, its documents decoded (bson::D) or
//! read in place from the message (bson::DocView).
template <typename Doc>
struct BasicReply {
  int32_t ResponseFlags = 0;
  int64_t CursorID = 0;
  int32_t StartingFrom = 0;
  std::vector<Doc> Documents;  // numberReturned is their count
};
using Reply = BasicReply<bson::D>;
using ReplyView = BasicReply<bson::DocView>;

//! A kind-1 section of OP_MSG: a named sequence of documents.
template <typename Doc>
struct BasicDocumentSequence {
  std::string Identifier;
  std::vector<Doc> Documents;
};
using DocumentSequence = BasicDocumentSequence<bson::D>;

//! OP_MSG: one body (kind-0 section) and any document sequences.
template <typename Doc>
struct BasicMsg {
  uint32_t FlagBits = 0;  // kMsgChecksumPresent is set by EncodeMsg when asked to checksum
  Doc Body;
  std::vector<BasicDocumentSequence<Doc>> Sequences;
};
using Msg = BasicMsg<bson::D>;
using MsgView = BasicMsg<bson::DocView>;

/// The bytes of an OP_QUERY message.
std::string EncodeQuery(int32_t requestID, const Query& q);
/// The bytes of an OP_REPLY message answering `responseTo`.
std::string EncodeReply(int32_t requestID, int32_t responseTo, const Reply& r);
/// The bytes of an OP_MSG message; with `checksum`, bit 0 is set and a
/// CRC-32C of the whole message is appended.
std::string EncodeMsg(int32_t requestID, int32_t responseTo, const Msg& m, bool checksum = false);
/// The bytes of an OP_REPLY message holding the one already encoded document `document`.
std::string EncodeReplyDocument(int32_t requestID, int32_t responseTo, std::string_view document);
/// The bytes of an OP_MSG message whose only section is the already encoded
/// body `body`, with flag bits 0 or, with `checksum`, bit 0 and a CRC-32C.
std::string EncodeMsgBody(int32_t requestID, int32_t responseTo, std::string_view body, bool checksum = false);

/// Reads the header from the first 16 bytes of `bytes` and checks its length
/// against 16 and `maxMessageSize`.
qtools::Result<Header> DecodeHeader(std::string_view bytes, int32_t maxMessageSize = kDefaultMaxMessageSize);

/// Decodes a whole OP_QUERY message (header included).
qtools::Result<Query> DecodeQuery(std::string_view message);
/// Decodes a whole OP_REPLY message (header included).
qtools::Result<Reply> DecodeReply(std::string_view message);
/// Decodes a whole OP_MSG message (header included): refuses unknown flag
/// bits 2 to 15, a message without exactly one body, and a wrong checksum.
qtools::Result<Msg> DecodeMsg(std::string_view message);
/// Runs every check of DecodeReply and views the documents in place.
qtools::Result<ReplyView> ViewReply(std::string_view message);
/// Runs every check of DecodeMsg and views the documents in place.
qtools::Result<MsgView> ViewMsg(std::string_view message);

/// The CRC-32C (Castagnoli) of `data`, as OP_MSG checksums use it.
uint32_t Crc32c(std::string_view data);

}  // namespace quarnlink::wire
