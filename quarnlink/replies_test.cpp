// The reading of command replies: "ok" in every form a server writes it, the
// error of a refusal, and the body of a reply message, decoded and viewed.
#include "quarnlink/replies.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnlink/wire.h"

namespace quarnlink {
namespace {

using bson::D;
using bson::Value;

TEST(DriverReplies, OkAndErrorReading) {
  using detail::IsOk;
  EXPECT_TRUE(IsOk(D{{"ok", Value(1.0)}}));
  EXPECT_TRUE(IsOk(D{{"ok", Value(int32_t{1})}}));
  EXPECT_TRUE(IsOk(D{{"ok", Value(int64_t{1})}}));
  EXPECT_TRUE(IsOk(D{{"ok", Value(true)}}));
  EXPECT_FALSE(IsOk(D{{"ok", Value(0.0)}}));
  // A string "1" is not a number, so it does not count as ok.
  EXPECT_FALSE(IsOk(D{{"ok", Value("1")}}));
  // A reply with no "ok" field at all is not ok.
  EXPECT_FALSE(IsOk(D{}));
  int32_t code = 0;
  // The code arrives as the double 26.0, and IntOf turns it into the integer 26.
  EXPECT_EQ(detail::ReplyError(D{{"ok", Value(0.0)}, {"errmsg", Value("boom")}, {"code", Value(26.0)}}, &code).Message(),
            "boom");
  EXPECT_EQ(code, 26);
  EXPECT_EQ(detail::ReplyError(D{{"$err", Value("old")}}, &code).Message(), "old");
  // A reply without "code" resets the stored code to 0 rather than leaving the previous 26.
  EXPECT_EQ(code, 0);
  // A null code pointer is allowed, and with neither "errmsg" nor "$err" present the fixed message
  // is returned.
  EXPECT_EQ(detail::ReplyError(D{}, nullptr).Message(), "command failed without an error message");
}

// Both forms of a reply's body refuse the same messages in the same words.
TEST(DriverReplies, DecodedAndViewedBodiesAgree) {
  const ServerAddr from("db:1");
  const D ok{{"ok", Value(1.0)}};
  const D other{{"a", Value(int32_t{1})}};
  struct Case {
    std::string what;
    std::string message;
    bool asMsg;
    std::string error;  // empty: the body is `ok`
  } cases[] = {
      {"OP_MSG", wire::EncodeMsg(1, 2, wire::Msg{0, ok, {}}), true, ""},
      {"OP_REPLY", wire::EncodeReply(1, 2, wire::Reply{0, 0, 0, {ok}}), false, ""},
      {"more to come", wire::EncodeMsg(1, 2, wire::Msg{wire::kMsgMoreToCome, ok, {}}), true,
       "reply from db:1 announces more to come, which the driver never asks for"},
      {"two documents", wire::EncodeReply(1, 2, wire::Reply{0, 0, 0, {ok, other}}), false,
       "reply from db:1 holds 2 documents where one belongs"},
      {"no document", wire::EncodeReply(1, 2, wire::Reply{0, 0, 0, {}}), false,
       "reply from db:1 holds 0 documents where one belongs"},
      {"another opcode", wire::EncodeReply(1, 2, wire::Reply{0, 0, 0, {ok}}), true,
       "reply from db:1: wire: expected OP_MSG, got OP_REPLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each message is read both ways with the same flag and sender, so any difference in
    // acceptance or in wording fails the case.
    auto decoded = detail::DecodeReplyBody(c.message, c.asMsg, from);
    auto viewed = detail::ViewReplyBody(c.message, c.asMsg, from);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
      ASSERT_TRUE(viewed.ok()) << viewed.error().Message();
      EXPECT_EQ(*decoded, ok);
      // The viewed body is decoded here only so it can be compared with the expected document.
      EXPECT_EQ(viewed->Decode(), ok);
      continue;
    }
    ASSERT_FALSE(decoded.ok());
    ASSERT_FALSE(viewed.ok());
    // The expected error includes the sender's address prefix and, for the wrong-opcode case, the
    // wire layer's own text.
    EXPECT_EQ(decoded.error().Message(), c.error);
    EXPECT_EQ(viewed.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quarnlink
