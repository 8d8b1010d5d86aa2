// Command replies (see replies.h): the fields every caller reads, and the
// body of a reply message, decoded or viewed through one template so that
// both forms refuse the same messages with the same words.
#include "quarnlink/replies.h"

#include <type_traits>
#include <utility>

#include "quarnlink/wire.h"

namespace quarnlink::detail {

using bson::D;
using bson::Value;
using qtools::Error;
using qtools::Errorf;
using qtools::Result;

namespace {

// Only the number 1 in any of the three numeric kinds, or boolean true, counts as ok; a missing
// field, 0, false, or a string such as "1" does not.
bool isOkValue(const Value* ok) {
  if (!ok) return false;
  switch (ok->kind()) {
    case bson::Kind::Double: return ok->as<double>() == 1.0;
    case bson::Kind::Int32: return ok->as<int32_t>() == 1;
    case bson::Kind::Int64: return ok->as<int64_t>() == 1;
    case bson::Kind::Bool: return ok->as<bool>();
    default: return false;
  }
}

// An OP_MSG or OP_REPLY message with its documents decoded or viewed.
template <typename Doc>
auto messageAs(std::string_view message) {
  // The document type picks the form at compile time: D decodes the message into owned documents
  // and any other type views them in place, so the two branches return different types and the
  // function returns auto.
  if constexpr (std::is_same_v<Doc, D>) return wire::DecodeMsg(message);
  else return wire::ViewMsg(message);
}
template <typename Doc>
auto replyAs(std::string_view message) {
  if constexpr (std::is_same_v<Doc, D>) return wire::DecodeReply(message);
  else return wire::ViewReply(message);
}

// The body of a viewed OP_MSG.
bson::DocView bodyOf(wire::MsgView msg) { return msg.Body; }

// Folds OP_MSG document sequences into the body as arrays.
D bodyOf(wire::Msg msg) {
  for (auto& seq : msg.Sequences) {
    bson::Array docs;
    for (auto& doc : seq.Documents) docs.push_back(Value(std::move(doc)));
    msg.Body.push_back({seq.Identifier, Value(std::move(docs))});
  }
  return std::move(msg.Body);
}

// Both forms run this same code, so the decoded and viewed bodies accept and refuse exactly the
// same messages; every error starts with the sender's address.
template <typename Doc>
Result<Doc> replyBody(std::string_view message, bool asMsg, const ServerAddr& from) {
  if (asMsg) {
    auto msg = messageAs<Doc>(message);
    if (!msg.ok()) return Errorf("reply from %s: %v", from.String(), msg.error());
    // A reply flagged more-to-come is refused rather than read.
    if (msg->FlagBits & wire::kMsgMoreToCome) {
      return Errorf("reply from %s announces more to come, which the driver never asks for", from.String());
    }
    return bodyOf(std::move(*msg));
  }
  auto reply = replyAs<Doc>(message);
  if (!reply.ok()) return Errorf("reply from %s: %v", from.String(), reply.error());
  // An OP_REPLY must carry exactly one document; zero, two or more are refused, and the error
  // states the count.
  if (reply->Documents.size() != 1) {
    return Errorf("reply from %s holds %d documents where one belongs", from.String(), reply->Documents.size());
  }
  return std::move(reply->Documents.front());
}

}  // namespace

bool IsOk(const D& reply) { return isOkValue(bson::Lookup(reply, "ok")); }

// Decodes only the "ok" element into a Value, so the same rule applies as for a decoded reply.
bool IsOk(const bson::DocView& reply) {
  const auto ok = reply.Lookup("ok");
  if (!ok) return false;
  const Value value = ok->Decode();
  return isOkValue(&value);
}

std::optional<int64_t> IntOf(const Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case bson::Kind::Int32: return v->as<int32_t>();
    case bson::Kind::Int64: return v->as<int64_t>();
    case bson::Kind::Double: {
      const double d = v->as<double>();
      // The bounds keep the value inside the int64 range so the cast is defined, and the round
      // trip keeps only whole numbers: 26.0 gives 26, while 2.5 and NaN give nothing.
      if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
        return static_cast<int64_t>(d);
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The pointer refers into the Value, so it is only valid while the reply holding it lives.
const std::string* StringOf(const Value* v) { return v && v->is<std::string>() ? &v->as<std::string>() : nullptr; }

Error ReplyError(const D& reply, int32_t* code) {
  // A missing or non-integer "code" stores 0; the code is stored even when no message is found,
  // and a null `code` skips the store.
  if (code) *code = static_cast<int32_t>(IntOf(bson::Lookup(reply, "code")).value_or(0));
  // "errmsg" is preferred over "$err" when both are present.
  if (const auto* msg = StringOf(bson::Lookup(reply, "errmsg"))) return Error(*msg);
  if (const auto* msg = StringOf(bson::Lookup(reply, "$err"))) return Error(*msg);
  return Error("command failed without an error message");
}

Result<D> DecodeReplyBody(std::string_view message, bool asMsg, const ServerAddr& from) {
  return replyBody<D>(message, asMsg, from);
}

Result<bson::DocView> ViewReplyBody(std::string_view message, bool asMsg, const ServerAddr& from) {
  return replyBody<bson::DocView>(message, asMsg, from);
}

}  // namespace quarnlink::detail
