// The framed connection: replies read whole from a peer scripted to send
// what the stand-in never does, and the reply gap against a stand-in whose
// reply stops halfway or is slow to begin.
#include "quarnlink/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quarnlink/test_server.h"

namespace quarnlink {
namespace {

using bson::D;
using bson::Value;
using ::testing::StartsWith;
using namespace testsupport;
using std::chrono::milliseconds;

//! A peer scripted in memory, reached through the custom dial function, for
//! replies the stand-in never sends: it answers the handshake and then every
//! OP_MSG request with `reply`, transformed by `mangle`.
class ScriptedConn : public Conn {
 public:
  ScriptedConn(wire::Msg reply, std::function<void(std::string&)> mangle, D hello)
      : reply_(std::move(reply)), mangle_(std::move(mangle)), hello_(std::move(hello)) {}

  qtools::Result<size_t> Read(char* buf, size_t n, Deadline) override {
    if (out_.empty()) return qtools::Errorf("scripted peer has nothing to say");
    n = std::min(n, out_.size());
    out_.copy(buf, n);
    out_.erase(0, n);
    return n;
  }

  qtools::Status Write(std::string_view data, Deadline) override {
    auto h = wire::DecodeHeader(data);
    if (!h.ok()) return h.error();
    if (h->OpCode == wire::kOpQuery) {
      out_ += wire::EncodeReply(1, h->RequestID, wire::Reply{0, 0, 0, {hello_}});
      return {};
    }
    std::string bytes = wire::EncodeMsg(2, h->RequestID, reply_, true);
    mangle_(bytes);
    out_ += bytes;
    return {};
  }

  void Close() override {}
  void Shutdown() override {}  // its reads never wait

 private:
  wire::Msg reply_;
  std::function<void(std::string&)> mangle_;
  D hello_;
  std::string out_;
};

// The scripted peer's answer to the handshake: a standalone at wire version 6.
D scriptedHello() { return D{{"ok", Value(1.0)}, {"ismaster", Value(true)}, {"maxWireVersion", Value(int32_t{6})}}; }

DialInfo scripted(wire::Msg reply, std::function<void(std::string&)> mangle = [](std::string&) {},
                  D hello = scriptedHello()) {
  auto info = DialTo({"scripted:1"});
  info.DialServer = [reply, mangle, hello](const ServerAddr&) -> qtools::Result<std::unique_ptr<Conn>> {
    return std::unique_ptr<Conn>(std::make_unique<ScriptedConn>(reply, mangle, hello));
  };
  return info;
}

TEST(DriverReplies, DocumentSequencesJoinTheBody) {
  const D a{{"a", Value(int32_t{1})}}, b{{"a", Value(int32_t{2})}};
  auto s = DialWithInfo(scripted(wire::Msg{0, D{{"ok", Value(1.0)}}, {{"docs", {a, b}}}}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  D reply;
  ASSERT_TRUE(s->Run("anything", &reply).ok());
  EXPECT_EQ(reply, (D{{"ok", Value(1.0)}, {"docs", Value(bson::Array{Value(a), Value(b)})}}));
}

TEST(DriverReplies, ChecksumsAreVerified) {
  auto flip = [](std::string& bytes) { bytes[bytes.size() - 6] ^= 0x01; };  // inside the body
  auto s = DialWithInfo(scripted(wire::Msg{0, D{{"ok", Value(1.0)}, {"x", Value("abc")}}, {}}, flip));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  D reply;
  auto st = s->Run("anything", &reply);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("reply from scripted:1: wire: OP_MSG checksum 0x"));
}

// A read may bring bytes beyond the reply it was for; they are the start of
// what the server says next, not part of that reply, and the next command
// reads them first.
TEST(DriverReplies, BytesBeyondAReplyComeNext) {
  auto stray = [](std::string& bytes) {
    bytes += wire::EncodeMsg(3, 999999, wire::Msg{0, D{{"ok", Value(1.0)}, {"stray", Value(true)}}, {}}, true);
  };
  auto s = DialWithInfo(scripted(wire::Msg{0, D{{"ok", Value(1.0)}, {"x", Value("abc")}}, {}}, stray));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  D reply;
  ASSERT_TRUE(s->Run("anything", &reply).ok());
  EXPECT_EQ(reply, (D{{"ok", Value(1.0)}, {"x", Value("abc")}}));
  auto st = s->Run("anything", &reply);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("reply from scripted:1 answers request 999999, not request "));
}

// A reply is held whole in memory: a server may lower the message size
// limit, but a limit above the default does not let a larger reply in.
TEST(DriverReplies, AServerCanLowerTheMessageSizeLimitButNotRaiseIt) {
  struct Case {
    int32_t stated;
    int32_t claimed;  // the reply header's message length
    std::string limit;
  } cases[] = {{2000000000, 60000000, "48000000"}, {1000, 2000, "1000"}};
  for (const auto& c : cases) {
    D hello = scriptedHello();
    hello.push_back({"maxMessageSizeBytes", Value(c.stated)});
    auto claim = [&c](std::string& bytes) {
      for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((c.claimed >> (8 * i)) & 0xFF);
    };
    auto s = DialWithInfo(scripted(wire::Msg{0, D{{"ok", Value(1.0)}}, {}}, claim, hello));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    D reply;
    auto st = s->Run("anything", &reply);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "reply from scripted:1: wire: message length " + std::to_string(c.claimed) +
                                        " is outside the allowed 16 to " + c.limit + " bytes");
  }
}

// ---- the reply gap ----

// A socket whose reply gap is short, after its handshake with the server.
std::unique_ptr<detail::Socket> socketWithGap(const quarnd::QuarndServer& server, std::chrono::nanoseconds gap) {
  const ServerAddr addr(server.Address());
  auto conn = DialTCP(addr, DeadlineAfter(std::chrono::seconds(5)));
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return nullptr;
  auto sock = std::make_unique<detail::Socket>(std::move(*conn), addr, gap);
  auto st = sock->Handshake("", DeadlineAfter(std::chrono::seconds(5)));
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return sock;
}

//! A stand-in server with nothing in it: the reply gap is about how its
//! replies arrive, not about what they hold.
class SocketReplyGap : public ::testing::Test {
 protected:
  void SetUp() override { server_ = StartServer(OptionsFrom("databases: {}")); }

  // A new connection gets its reply once the fault is gone.
  void expectRecovery() {
    server_->SetFault({});
    auto sock = socketWithGap(*server_, detail::kReplyGapTimeout);
    ASSERT_TRUE(sock);
    auto reply = sock->Command("admin", D{{"listDatabases", Value(int32_t{1})}}, DeadlineAfter(kPatientTimeout));
    EXPECT_TRUE(reply.ok()) << reply.error().Message();
  }

  std::unique_ptr<quarnd::QuarndServer> server_;
};

// Without a socket time-out a server may take its time before it answers,
// but once its reply has begun the rest must follow within the reply gap.
TEST_F(SocketReplyGap, AReplyThatStopsHalfwayEndsAfterTheGap) {
  auto sock = socketWithGap(*server_, std::chrono::seconds(1));
  ASSERT_TRUE(sock);
  server_->SetFault({quarnd::FaultKind::ShortReply, "listDatabases"});
  auto reply = sock->Command("admin", D{{"listDatabases", Value(int32_t{1})}}, kNoDeadline);
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().Message(),
              StartsWith("reply from " + server_->Address() + " stalled: nothing more arrived for 1s after "));
  EXPECT_TRUE(sock->Broken());
  expectRecovery();
}

TEST_F(SocketReplyGap, TheReplyGapDoesNotBoundTheWaitForAReply) {
  auto sock = socketWithGap(*server_, std::chrono::seconds(1));
  ASSERT_TRUE(sock);
  server_->SetFault({quarnd::FaultKind::Stall, "listDatabases"});
  // Only the socket time-out, longer than the gap, ends a wait for the first byte.
  auto reply = sock->Command("admin", D{{"listDatabases", Value(int32_t{1})}}, DeadlineAfter(milliseconds(2500)));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "read tcp " + server_->Address() + ": i/o timeout");
}

}  // namespace
}  // namespace quarnlink
