// Reading command replies: whether a reply says ok, the numbers and texts of
// its fields, the error of a refusal, and the body of a whole OP_MSG or
// OP_REPLY message. The socket (socket.h) reads each reply's body with these;
// the session and cursor code read the fields of what it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "quarnlink/bson.h"
#include "quarnlink/conn.h"

namespace quarnlink::detail {

/// Whether a reply's "ok" is 1 (as a double, int32, int64 or boolean).
bool IsOk(const bson::D& reply);
bool IsOk(const bson::DocView& reply);
/// The integer value of a number field (int32, int64 or integral double).
std::optional<int64_t> IntOf(const bson::Value* v);
/// The text of a string field; null for a missing field or one of another kind.
const std::string* StringOf(const bson::Value* v);
/// The error of a failed reply: its "errmsg" (or "$err"), with "code" stored in `*code`.
qtools::Error ReplyError(const bson::D& reply, int32_t* code);

/// The body of a whole reply message from `from`, an OP_MSG when `asMsg`,
/// else an OP_REPLY, decoded, with the document sequences of an OP_MSG
/// joined to it as lists; an error names `from` and what the message breaks.
qtools::Result<bson::D> DecodeReplyBody(std::string_view message, bool asMsg, const ServerAddr& from);
/// The same body read in place in `message`: the sequences are checked but
/// not joined (every field read from a viewed reply, "ok", "errmsg", "code"
/// and "cursor", is of a kind that a sequence, being a list, never is).
qtools::Result<bson::DocView> ViewReplyBody(std::string_view message, bool asMsg, const ServerAddr& from);

}  // namespace quarnlink::detail
