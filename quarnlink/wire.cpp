// Message framing (see wire.h). Decoders work on a whole message whose length
// the header has already bounded; each field is read through a cursor that
// checks the bytes remaining first.
#include "quarnlink/wire.h"

#include <array>
#include <limits>

#include "common/bson/codec.h"

namespace quarnlink::wire {

using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace {

// The nesting depth of a body's top: above the stored documents it carries.
constexpr int kBodyDepth = bson::kTopDepth - kBodyEnvelopeLevels;

// Starts a message: a header whose length is patched by finish().
std::string start(int32_t requestID, int32_t responseTo, int32_t opCode) {
  // The length field starts as 0 and is overwritten by finish() once the whole message is built;
  // the header is four little-endian int32 fields (length, request id, response id, opcode), which
  // makes kHeaderSize 16 bytes.
  std::string out;
  bson::AppendInt32(out, 0);
  bson::AppendInt32(out, requestID);
  bson::AppendInt32(out, responseTo);
  bson::AppendInt32(out, opCode);
  return out;
}

// Overwrites four bytes that must already exist at `at`, least significant byte first; for
// example, v = 300 (0x12C) is written as 2C 01 00 00.
void patchInt32(std::string& out, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Must run after the last byte is appended, or the length would undercount and the peer would read
// the remainder as the start of another message.
std::string finish(std::string out) {
  patchInt32(out, 0, static_cast<int32_t>(out.size()));
  return out;
}

// OP_REPLY's header and fields, up to its first document.
std::string startReply(int32_t requestID, int32_t responseTo, const Reply& r, int32_t numberReturned) {
  // The count is passed separately from r so that EncodeReplyDocument can declare the one raw
  // document it appends; these fields take 20 bytes after the 16-byte header.
  std::string out = start(requestID, responseTo, kOpReply);
  bson::AppendInt32(out, r.ResponseFlags);
  bson::AppendInt64(out, r.CursorID);
  bson::AppendInt32(out, r.StartingFrom);
  bson::AppendInt32(out, numberReturned);
  return out;
}

// OP_MSG's header and flag bits, and the kind byte of the body section.
std::string startMsg(int32_t requestID, int32_t responseTo, uint32_t flagBits, bool checksum) {
  // The checksum bit follows `checksum`, not the caller's FlagBits, so the flag and the trailing
  // CRC always agree; the zero byte after it is section kind 0, which the body document follows
  // directly.
  std::string out = start(requestID, responseTo, kOpMsg);
  const uint32_t flags = checksum ? (flagBits | kMsgChecksumPresent) : (flagBits & ~kMsgChecksumPresent);
  bson::AppendInt32(out, static_cast<int32_t>(flags));
  out.push_back(0);
  return out;
}

// The length is patched to include the 4 CRC bytes before the CRC is taken, because the CRC covers
// the header; for example, 40 bytes give length 44, a CRC over those 40 bytes, and finish writes
// the same 44 again.
std::string finishMsg(std::string out, bool checksum) {
  if (checksum) {
    patchInt32(out, 0, static_cast<int32_t>(out.size() + 4));
    bson::AppendInt32(out, static_cast<int32_t>(Crc32c(out)));
  }
  return finish(std::move(out));
}

// Used only in error messages; an opcode without a name is shown by its number.
std::string opName(int32_t opCode) {
  switch (opCode) {
    case kOpReply: return "OP_REPLY";
    case kOpQuery: return "OP_QUERY";
    case kOpMsg: return "OP_MSG";
    default: return qtools::format::Sprintf("opcode %d", opCode);
  }
}

// Reads little-endian fields of one message; offsets are message offsets.
class Reader {
 public:
  // By default it starts after the header, which checkFrame has already validated; decodeMsg
  // passes head.pos() to a second reader over a view that ends before the checksum.
  Reader(std::string_view message, std::string_view op, size_t start = kHeaderSize)
      : msg_(message), op_(op), pos_(start) {}

  size_t pos() const { return pos_; }
  // For an OP_MSG reader this stops at the checksum, since its view was cut there.
  size_t remaining() const { return msg_.size() - pos_; }

  // Bytes are combined least significant first, so 2C 01 00 00 reads as 300; when need() fails,
  // pos_ does not move.
  Status int32(std::string_view what, int32_t& out) {
    if (auto st = need(what, 4); !st) return st;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(byte(pos_ + i)) << (8 * i);
    out = static_cast<int32_t>(u);
    pos_ += 4;
    return {};
  }

  // Reads the same way as int32 over 8 bytes; OP_REPLY uses it for cursorID.
  Status int64(std::string_view what, int64_t& out) {
    if (auto st = need(what, 8); !st) return st;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(byte(pos_ + i)) << (8 * i);
    out = static_cast<int64_t>(u);
    pos_ += 8;
    return {};
  }

  Status uint8(std::string_view what, uint8_t& out) {
    if (auto st = need(what, 1); !st) return st;
    out = byte(pos_++);
    return {};
  }

  Status cstring(std::string_view what, size_t limit, std::string& out) {
    // The NUL is searched for only before `limit`, so an identifier cannot run past its section's
    // end; the NUL is consumed but not stored.
    const size_t nul = msg_.substr(0, limit).find('\0', pos_);
    if (nul == std::string_view::npos) {
      return Errorf("wire: %s %s at offset %d has no terminating 0x00 byte", op_, what, pos_);
    }
    out.assign(msg_.substr(pos_, nul - pos_));
    pos_ = nul + 1;
    return {};
  }

  // One BSON document that must end before `limit`, decoded or viewed, whose
  // top lies at nesting depth `topDepth`.
  Status document(std::string_view what, size_t limit, int topDepth, bson::D& out) {
    // The input is cut at `limit`, so a document whose own length claims more than the section
    // holds fails instead of reading on; `used` advances the cursor past exactly the bytes the
    // document took.
    size_t used = 0;
    auto doc = bson::UnmarshalPrefix(msg_.substr(pos_, limit - pos_), &used, pos_, topDepth);
    if (!doc.ok()) return Errorf("wire: %s %s: %v", op_, what, doc.error());
    out = std::move(*doc);
    pos_ += used;
    return {};
  }
  // Has the same bounds as the overload above, but yields a DocView over the message bytes instead
  // of a decoded D.
  Status document(std::string_view what, size_t limit, int topDepth, bson::DocView& out) {
    size_t used = 0;
    auto doc = bson::ViewPrefix(msg_.substr(pos_, limit - pos_), &used, pos_, topDepth);
    if (!doc.ok()) return Errorf("wire: %s %s: %v", op_, what, doc.error());
    out = *doc;
    pos_ += used;
    return {};
  }

 private:
  uint8_t byte(size_t at) const { return static_cast<uint8_t>(msg_[at]); }

  // For example, at offset 30 of a 32-byte message an int32 needs 4 bytes while only 2 remain, and
  // the error gives both numbers.
  Status need(std::string_view what, size_t n) const {
    if (remaining() >= n) return {};
    return Errorf("wire: %s is truncated at offset %d: %s needs %d bytes, %d remain", op_, pos_, what, n,
                  remaining());
  }

  std::string_view msg_;
  std::string op_;
  size_t pos_;
};

// Checks the header of a whole message: its length and its opcode.
Status checkFrame(std::string_view message, int32_t opCode) {
  // No upper limit applies here: the message is already whole, and only the lower bound and an
  // exact match with its size matter.
  auto h = DecodeHeader(message, std::numeric_limits<int32_t>::max());
  if (!h.ok()) return h.error();
  // A shorter claim would leave bytes unparsed, and a longer one means the message was cut short.
  if (static_cast<size_t>(h->MessageLength) != message.size()) {
    return Errorf("wire: message length %d does not match the %d bytes of the message", h->MessageLength,
                  message.size());
  }
  if (h->OpCode != opCode) return Errorf("wire: expected %s, got %s", opName(opCode), opName(h->OpCode));
  return {};
}

// Bytes left after the last expected document are rejected instead of being ignored.
Status noTrailingBytes(const Reader& r, std::string_view op) {
  if (r.remaining() == 0) return {};
  return Errorf("wire: %s has %d bytes after its last document at offset %d", op, r.remaining(), r.pos());
}

// Builds one entry per byte value, each from eight shift-and-xor steps with the reflected
// polynomial, so that Crc32c handles a whole byte per step.
std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

template <typename Doc>
Status readSequence(Reader& r, std::string_view message, BasicDocumentSequence<Doc>& seq) {
  // `at` is the offset of the size field, and the size counts that field too; the smallest valid
  // size is 5 (4 size bytes plus the NUL of an empty identifier). It is checked against `message`,
  // the view without the checksum, so a section cannot reach into the CRC.
  const size_t at = r.pos();
  int32_t size = 0;
  if (auto st = r.int32("section size", size); !st) return st;
  // The size counts itself, the identifier and its terminator at least.
  if (size < 5 || static_cast<size_t>(size) > message.size() - at) {
    return Errorf("wire: OP_MSG section at offset %d: size %d does not fit the %d bytes that remain", at, size,
                  message.size() - at);
  }
  const size_t end = at + size;
  if (auto st = r.cstring("section identifier", end, seq.Identifier); !st) return st;
  // Each document is bounded by `end`, so the loop stops exactly at the section's end or fails on
  // a document that would cross it.
  while (r.pos() < end) {
    Doc doc;
    if (auto st = r.document("document sequence", end, bson::kTopDepth, doc); !st) return st;
    seq.Documents.push_back(std::move(doc));
  }
  return {};
}

}  // namespace

// The table is built once, on the first call; the register starts as all ones and is inverted at
// the end, so empty input gives 0.
uint32_t Crc32c(std::string_view data) {
  static const std::array<uint32_t, 256> table = crcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The collection name is cut at its first NUL, because an embedded NUL would end the cstring early
// and shift every field after it; the selector is written only when present, since DecodeQuery
// reads any bytes after the query document as one.
std::string EncodeQuery(int32_t requestID, const Query& q) {
  std::string out = start(requestID, 0, kOpQuery);
  bson::AppendInt32(out, q.Flags);
  out.append(q.FullCollectionName.substr(0, q.FullCollectionName.find('\0')));
  out.push_back('\0');
  bson::AppendInt32(out, q.NumberToSkip);
  bson::AppendInt32(out, q.NumberToReturn);
  bson::AppendDocument(out, q.Document);
  if (q.Selector) bson::AppendDocument(out, *q.Selector);
  return finish(std::move(out));
}

// numberReturned is taken from the documents themselves, so the declared count and the contents
// always match.
std::string EncodeReply(int32_t requestID, int32_t responseTo, const Reply& r) {
  std::string out = startReply(requestID, responseTo, r, static_cast<int32_t>(r.Documents.size()));
  for (const auto& d : r.Documents) bson::AppendDocument(out, d);
  return finish(std::move(out));
}

// The bytes are appended as given, so they must form exactly one BSON document for the declared
// count of 1 to hold.
std::string EncodeReplyDocument(int32_t requestID, int32_t responseTo, std::string_view document) {
  std::string out = startReply(requestID, responseTo, Reply{}, 1);
  out.append(document);
  return finish(std::move(out));
}

// Each sequence is kind byte 1 followed by a size placeholder, which is patched once its documents
// are appended and counts from the size field on; for example, identifier "docs" with no documents
// gives 4 + 5 = 9.
std::string EncodeMsg(int32_t requestID, int32_t responseTo, const Msg& m, bool checksum) {
  std::string out = startMsg(requestID, responseTo, m.FlagBits, checksum);
  bson::AppendDocument(out, m.Body);
  for (const auto& seq : m.Sequences) {
    out.push_back(1);
    const size_t sizeAt = out.size();
    bson::AppendInt32(out, 0);
    out.append(seq.Identifier.substr(0, seq.Identifier.find('\0')));
    out.push_back('\0');
    for (const auto& d : seq.Documents) bson::AppendDocument(out, d);
    patchInt32(out, sizeAt, static_cast<int32_t>(out.size() - sizeAt));
  }
  return finishMsg(std::move(out), checksum);
}

// The body is appended as already-encoded bytes; no sequences follow, and the only flag set is the
// checksum flag when asked for.
std::string EncodeMsgBody(int32_t requestID, int32_t responseTo, std::string_view body, bool checksum) {
  std::string out = startMsg(requestID, responseTo, 0, checksum);
  out.append(body);
  return finishMsg(std::move(out), checksum);
}

// Only the first 16 bytes are needed, which lets the socket learn a reply's full length from a
// partial read before reading the rest.
Result<Header> DecodeHeader(std::string_view bytes, int32_t maxMessageSize) {
  if (bytes.size() < static_cast<size_t>(kHeaderSize)) {
    return Errorf("wire: message header needs %d bytes, %d were given", kHeaderSize, bytes.size());
  }
  Header h;
  // Field i occupies bytes 4i to 4i+3 of the header.
  auto field = [&](int i) {
    uint32_t u = 0;
    for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 * i + k])) << (8 * k);
    return static_cast<int32_t>(u);
  };
  h.MessageLength = field(0);
  h.RequestID = field(1);
  h.ResponseTo = field(2);
  h.OpCode = field(3);
  // A length with the sign bit set is negative and fails the lower bound; a length above the limit
  // fails before any buffer is sized by it, as when a claimed 60000000 meets a limit of 48000000.
  if (h.MessageLength < kHeaderSize || h.MessageLength > maxMessageSize) {
    return Errorf("wire: message length %d is outside the allowed %d to %d bytes", h.MessageLength, kHeaderSize,
                  maxMessageSize);
  }
  return h;
}

// The fields are read in wire order; the query is read at body depth because it is the command
// envelope, and the selector is read at top depth.
Result<Query> DecodeQuery(std::string_view message) {
  if (auto st = checkFrame(message, kOpQuery); !st) return st.error();
  Reader r(message, "OP_QUERY");
  Query q;
  if (auto st = r.int32("flags", q.Flags); !st) return st.error();
  if (auto st = r.cstring("collection name", message.size(), q.FullCollectionName); !st) return st.error();
  if (auto st = r.int32("numberToSkip", q.NumberToSkip); !st) return st.error();
  if (auto st = r.int32("numberToReturn", q.NumberToReturn); !st) return st.error();
  if (auto st = r.document("query", message.size(), kBodyDepth, q.Document); !st) return st.error();
  // Any byte left after the query document starts a selector, so one that is present but malformed
  // fails here instead of being ignored.
  if (r.remaining() > 0) {
    bson::D selector;
    if (auto st = r.document("field selector", message.size(), bson::kTopDepth, selector); !st) return st.error();
    q.Selector = std::move(selector);
  }
  if (auto st = noTrailingBytes(r, "OP_QUERY"); !st) return st.error();
  return q;
}

namespace {

template <typename Doc>
Result<BasicReply<Doc>> decodeReply(std::string_view message) {
  if (auto st = checkFrame(message, kOpReply); !st) return st.error();
  Reader r(message, "OP_REPLY");
  BasicReply<Doc> reply;
  int32_t numberReturned = 0;
  if (auto st = r.int32("responseFlags", reply.ResponseFlags); !st) return st.error();
  if (auto st = r.int64("cursorID", reply.CursorID); !st) return st.error();
  if (auto st = r.int32("startingFrom", reply.StartingFrom); !st) return st.error();
  if (auto st = r.int32("numberReturned", numberReturned); !st) return st.error();
  if (numberReturned < 0) return Errorf("wire: OP_REPLY declares %d documents", numberReturned);
  // Documents are appended as they parse: a hostile count never sizes an allocation.
  for (int32_t i = 0; i < numberReturned; ++i) {
    // This gives the count mismatch as its own error before the document reader would report a
    // truncation.
    if (r.remaining() == 0) {
      return Errorf("wire: OP_REPLY declares %d documents but holds %d", numberReturned, i);
    }
    Doc doc;
    if (auto st = r.document("document", message.size(), kBodyDepth, doc); !st) return st.error();
    reply.Documents.push_back(std::move(doc));
  }
  if (auto st = noTrailingBytes(r, "OP_REPLY"); !st) return st.error();
  return reply;
}

template <typename Doc>
Result<BasicMsg<Doc>> decodeMsg(std::string_view message) {
  if (auto st = checkFrame(message, kOpMsg); !st) return st.error();
  Reader head(message, "OP_MSG");
  BasicMsg<Doc> m;
  int32_t flags = 0;
  if (auto st = head.int32("flagBits", flags); !st) return st.error();
  m.FlagBits = static_cast<uint32_t>(flags);
  // Bits 0 to 15 must be understood; bits 16 to 31 are optional.
  const uint32_t unknownRequired = m.FlagBits & 0xFFFFu & ~(kMsgChecksumPresent | kMsgMoreToCome);
  if (unknownRequired != 0) {
    return Errorf("wire: OP_MSG sets the unknown required flag bits 0x%04X", unknownRequired);
  }
  size_t end = message.size();
  // The checksum is verified before any section is parsed and covers everything before its 4
  // bytes, header included; `end` shrinks so that the sections stop short of it.
  if (m.FlagBits & kMsgChecksumPresent) {
    if (head.remaining() < 4) return Errorf("wire: OP_MSG announces a checksum but has no room for it");
    end -= 4;
    uint32_t stored = 0;
    for (int k = 0; k < 4; ++k) stored |= static_cast<uint32_t>(static_cast<uint8_t>(message[end + k])) << (8 * k);
    const uint32_t computed = Crc32c(message.substr(0, end));
    if (stored != computed) {
      return Errorf("wire: OP_MSG checksum 0x%08X does not match its contents (0x%08X)", stored, computed);
    }
  }
  // The sections lie between the flag bits and the checksum.
  const std::string_view sections = message.substr(0, end);
  // A second reader over `sections`, starting after the flag bits, so that need() and remaining()
  // count only up to the checksum.
  Reader r(sections, "OP_MSG", head.pos());
  int bodies = 0;
  while (r.pos() < end) {
    const size_t at = r.pos();
    uint8_t kind = 0;
    if (auto st = r.uint8("section kind", kind); !st) return st.error();
    if (kind == 0) {
      // The body is read at body depth, while sequence documents are read at top depth, as stored
      // documents themselves.
      if (++bodies > 1) return Errorf("wire: OP_MSG has a second body section at offset %d", at);
      if (auto st = r.document("body", end, kBodyDepth, m.Body); !st) return st.error();
    } else if (kind == 1) {
      BasicDocumentSequence<Doc> seq;
      if (auto st = readSequence(r, sections, seq); !st) return st.error();
      m.Sequences.push_back(std::move(seq));
    } else {
      return Errorf("wire: OP_MSG section at offset %d has the unknown kind %d", at, kind);
    }
  }
  // A message made only of document sequences is rejected.
  if (bodies == 0) return Errorf("wire: OP_MSG has no body section");
  return m;
}

}  // namespace

// The D variants decode documents into owned values; the DocView variants read them in place, so
// the message must outlive what they return.
Result<Reply> DecodeReply(std::string_view message) { return decodeReply<bson::D>(message); }
Result<ReplyView> ViewReply(std::string_view message) { return decodeReply<bson::DocView>(message); }
Result<Msg> DecodeMsg(std::string_view message) { return decodeMsg<bson::D>(message); }
Result<MsgView> ViewMsg(std::string_view message) { return decodeMsg<bson::DocView>(message); }

}  // namespace quarnlink::wire
