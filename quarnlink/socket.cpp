// The framed server connection (see socket.h): commands framed as OP_MSG
// from wire version 6 and as OP_QUERY below it (the handshake always), and
// replies read whole. A transport failure or a reply that breaks the
// protocol closes the connection, whose framing can no longer be trusted;
// discovery retries a server only after a transport failure.
#include "quarnlink/socket.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/bson/codec.h"
#include "quarnlink/replies.h"

namespace quarnlink::detail {

using bson::D;
using bson::Value;
using qtools::Error;
using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace {

int32_t newRequestId() {
  static std::atomic<uint32_t> counter{0};
  // Positive ids only; wrap around long before the sign bit.
  return static_cast<int32_t>((counter.fetch_add(1) % 0x7FFFFFFEu) + 1);
}

bool boolOf(const Value* v) { return v && v->is<bool>() && v->as<bool>(); }

void appendStrings(const Value* v, std::vector<std::string>& out) {
  if (!v || !v->is<bson::Array>()) return;
  for (const auto& item : v->as<bson::Array>()) {
    if (item.is<std::string>()) out.push_back(item.as<std::string>());
  }
}

// Reads the handshake reply into a server description.
Result<ServerDesc> describe(const ServerAddr& addr, const D& reply) {
  ServerDesc d;
  d.Addr = addr;
  d.IsMaster = boolOf(bson::Lookup(reply, "ismaster"));
  d.Secondary = boolOf(bson::Lookup(reply, "secondary"));
  const std::string* msg = StringOf(bson::Lookup(reply, "msg"));
  d.Router = msg && *msg == "isdbgrid";
  if (const auto* s = StringOf(bson::Lookup(reply, "setName"))) d.SetName = *s;
  if (const auto* t = bson::Lookup(reply, "tags"); t && t->is<D>()) d.Tags = t->as<D>();
  d.MaxWireVersion = static_cast<int32_t>(IntOf(bson::Lookup(reply, "maxWireVersion")).value_or(0));
  // A server may lower the message size limit, never raise it: a reply is
  // held in memory whole, so a hostile limit of gigabytes would let one
  // reply take that much.
  if (auto max = IntOf(bson::Lookup(reply, "maxMessageSizeBytes")); max && *max >= wire::kHeaderSize) {
    d.MaxMessageSize = static_cast<int32_t>(std::min<int64_t>(*max, wire::kDefaultMaxMessageSize));
  }
  appendStrings(bson::Lookup(reply, "saslSupportedMechs"), d.SaslMechanisms);
  appendStrings(bson::Lookup(reply, "hosts"), d.Peers);
  appendStrings(bson::Lookup(reply, "passives"), d.Peers);
  if (const auto* p = StringOf(bson::Lookup(reply, "primary")); p && !p->empty()) d.Peers.push_back(*p);
  if (d.MaxWireVersion < 4) {
    return Errorf("server %s reports wire version %d; servers below wire version 4 are not supported", addr.String(),
                  d.MaxWireVersion);
  }
  return d;
}

}  // namespace

Socket::Socket(std::unique_ptr<Conn> conn, ServerAddr addr, std::chrono::nanoseconds replyGap)
    : conn_(std::move(conn)), replyGap_(replyGap) {
  desc_.Addr = std::move(addr);
}

Error Socket::fail(Error err, bool transport) {
  {
    std::lock_guard<std::mutex> lock(connMu_);
    if (conn_) conn_->Close();
    conn_.reset();
  }
  ahead_.clear();
  transportFailed_ = transport;
  return err;
}

// Reads until `out` holds at least `want` bytes. Each read asks for a whole
// chunk, so that one read usually takes a reply's header and body together;
// what it brings beyond the message is kept for the next one. The storage
// grows with what arrives, never with what a header merely claims.
Status Socket::readAtLeast(size_t want, Deadline deadline, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < want) {
    // The first byte may take as long as the command does; every later one
    // must follow within the reply gap.
    const bool begun = !out.empty();
    const Deadline gapEnd = begun ? std::min(deadline, DeadlineAfter(replyGap_)) : deadline;
    const size_t at = out.size();
    out.resize(at + kChunk);
    auto got = conn_->Read(out.data() + at, kChunk, gapEnd);
    out.resize(at + (got.ok() ? *got : 0));
    if (!got.ok()) {
      if (gapEnd != deadline && Clock::now() >= gapEnd) {
        return fail(Errorf("reply from %s stalled: nothing more arrived for %ds after %d of its bytes",
                           desc_.Addr.String(), std::chrono::duration_cast<std::chrono::seconds>(replyGap_).count(),
                           out.size()),
                    true);
      }
      return fail(got.error(), true);
    }
    if (*got == 0) return fail(Errorf("connection to %s was closed by the server", desc_.Addr.String()), true);
  }
  return {};
}

Result<int32_t> Socket::send(const std::string& db, const D& command, Deadline deadline, bool secondaryOk,
                             bool asMsg) {
  if (!conn_) return Errorf("connection to %s is closed", desc_.Addr.String());
  if (db.empty() || db.find('\0') != std::string::npos) return Errorf("invalid database name %q", db);
  if (auto st = bson::CheckEncodable(command); !st) return st.error();
  const int32_t id = newRequestId();
  std::string request;
  if (asMsg) {
    wire::Msg msg;
    msg.Body = command;
    msg.Body.push_back({"$db", Value(db)});
    request = wire::EncodeMsg(id, 0, msg);
  } else {
    wire::Query q;
    q.Flags = secondaryOk ? wire::kQuerySecondaryOk : 0;
    q.FullCollectionName = db + ".$cmd";
    q.Document = command;
    request = wire::EncodeQuery(id, q);
  }
  if (request.size() > static_cast<size_t>(desc_.MaxMessageSize)) {
    return Errorf("command of %d bytes exceeds the server's message size limit of %d bytes", request.size(),
                  desc_.MaxMessageSize);
  }
  if (auto st = conn_->Write(request, deadline); !st) return fail(st.error(), true);
  return id;
}

// Reads one whole message, header included, into `message`, starting with
// the bytes that the previous read brought beyond its own message.
Status Socket::receiveMessage(int32_t id, Deadline deadline, std::string& message) {
  if (!conn_) return Errorf("connection to %s is closed", desc_.Addr.String());
  message.assign(ahead_);
  ahead_.clear();
  if (auto st = readAtLeast(wire::kHeaderSize, deadline, message); !st) return st;
  auto h = wire::DecodeHeader(message, desc_.MaxMessageSize);
  if (!h.ok()) return fail(Errorf("reply from %s: %v", desc_.Addr.String(), h.error()), false);
  const auto length = static_cast<size_t>(h->MessageLength);
  if (auto st = readAtLeast(length, deadline, message); !st) return st;
  if (message.size() > length) {
    ahead_.assign(message, length);
    message.resize(length);
  }
  if (h->ResponseTo != id) {
    return fail(Errorf("reply from %s answers request %d, not request %d", desc_.Addr.String(), h->ResponseTo, id),
                false);
  }
  return {};
}

Result<D> Socket::roundTrip(const std::string& db, const D& command, Deadline deadline, bool secondaryOk,
                            bool asMsg) {
  auto id = send(db, command, deadline, secondaryOk, asMsg);
  if (!id.ok()) return id.error();
  std::string message;
  if (auto st = receiveMessage(*id, deadline, message); !st) return st.error();
  auto body = DecodeReplyBody(message, asMsg, desc_.Addr);
  if (!body.ok()) return fail(body.error(), false);
  return body;
}

Result<int32_t> Socket::Send(const std::string& db, const D& command, Deadline deadline, bool secondaryOk) {
  return send(db, command, deadline, secondaryOk, speaksMsg());
}

Result<bson::DocView> Socket::Receive(int32_t id, Deadline deadline, std::string& message, int32_t* code) {
  if (code) *code = 0;
  if (auto st = receiveMessage(id, deadline, message); !st) return st.error();
  auto body = ViewReplyBody(message, speaksMsg(), desc_.Addr);
  if (!body.ok()) return fail(body.error(), false);
  if (!IsOk(*body)) return ReplyError(body->Decode(), code);
  return body;
}

Result<D> Socket::Command(const std::string& db, const D& command, Deadline deadline, bool secondaryOk,
                          int32_t* code) {
  if (code) *code = 0;
  auto reply = roundTrip(db, command, deadline, secondaryOk, speaksMsg());
  if (!reply.ok()) return reply;
  if (!IsOk(*reply)) return ReplyError(*reply, code);
  return reply;
}

void Socket::Shutdown() {
  std::lock_guard<std::mutex> lock(connMu_);
  shutDown_ = true;
  if (conn_) conn_->Shutdown();
}

Status Socket::Handshake(const std::string& saslUser, Deadline deadline) {
  D hello{{"isMaster", Value(int32_t{1})}};
  if (!saslUser.empty()) hello.push_back({"saslSupportedMechs", Value(saslUser)});
  auto reply = roundTrip("admin", hello, deadline, false, false);
  if (!reply.ok()) return reply.error();
  if (!IsOk(*reply)) return fail(ReplyError(*reply, nullptr), false);
  auto desc = describe(desc_.Addr, *reply);
  if (!desc.ok()) return fail(desc.error(), false);
  desc_ = std::move(*desc);
  return {};
}

}  // namespace quarnlink::detail
