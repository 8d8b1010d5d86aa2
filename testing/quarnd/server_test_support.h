// What the stand-in server's tests share: the test data, a bare client
// socket that frames requests with the driver's wire functions, readers for
// the parts of a reply, and a fixture holding a started server.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarnlink/wire.h"
#include "testing/quarnd/datafile.h"
#include "testing/quarnd/server.h"

namespace qtools::testing::servertest {

namespace wire = quarnlink::wire;

// The data every test shares: three users in three databases with different mechanisms, five
// people documents whose ages repeat (31 and 25 twice each), two declared indexes (one with no
// name given), an empty system.indexes collection and an empty database "other".
inline constexpr const char* kData = R"(
users:
  - {user: ann, password: "pencil"}
  - {db: test, user: "b,o=b", password: "IX", mechanisms: [SCRAM-SHA-256]}
  - {db: $external, user: pat, password: plainpw, mechanisms: [PLAIN]}
databases:
  test:
    people:
      documents:
        - {_id: 1, name: Ann, age: 31}
        - {_id: 2, name: Bob, age: 25}
        - {_id: 3, name: Cid, age: 31}
        - {_id: 4, name: Dee, age: 40}
        - {_id: 5, name: Eve, age: 25}
      indexes:
        - {name: home_2dsphere, key: {home: 2dsphere}}
        - {key: {loc: 2d, age: -1}}
    system.indexes: {}
  other: {}
)";

// Parses kData and returns only its store; a parse failure is reported as a non-fatal test failure
// carrying the parser's message.
inline Store testData() {
  auto parsed = ParseDataFile(kData);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed->Data;
}

// Parses kData anew for its users alone, so the users and the store come from separate parses.
inline std::vector<User> testUsers() { return ParseDataFile(kData)->Users; }

//! A bare client socket that frames requests with the wire functions.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int timeoutMillis = 5000) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }

  bool connected() const { return connected_; }

  // ASSERT_EQ in a void method is fatal only to this method, so the caller goes on after a short
  // or failed send.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads up to `n` bytes; fewer when the peer closes or the read times out.
  std::string readUpTo(size_t n) {
    // Sized up front and trimmed to what arrived, so a short read yields a shorter string rather
    // than trailing zero bytes.
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      // Zero is end of file and a negative value is an error or the receive timeout; either stops
      // the loop with the bytes already read.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // One whole message as the header's length says (the header alone when
  // the length is unusable).
  std::string readMessage() {
    // The header is 16 bytes and MessageLength counts them too, so the remainder is that length
    // less 16: a length of 61 reads 45 more bytes.
    std::string head = readUpTo(16);
    if (head.size() < 16) return head;
    auto h = wire::DecodeHeader(head);
    if (!h.ok()) return head;
    return head + readUpTo(static_cast<size_t>(h->MessageLength) - 16);
  }

  // Whether the server has closed the connection (a read returns end of file).
  bool closedByPeer() {
    char c;
    // Consumes one byte when one is waiting; only a zero return counts, so a timeout, an error or
    // pending data all give false.
    return recv(fd_, &c, 1, 0) == 0;
  }

  // Ids count up from 1; replies are checked against lastId_, so only one request may be
  // outstanding at a time.
  int32_t nextId() { return ++lastId_; }
  int32_t lastId() const { return lastId_; }

  // Sends cmd as a query on the database's $cmd collection and returns the single reply document;
  // an empty document when the reply cannot be decoded or holds other than one document.
  bson::D query(const std::string& db, const bson::D& cmd, int32_t flags = 0) {
    wire::Query q;
    q.Flags = flags;
    q.FullCollectionName = db + ".$cmd";
    q.Document = cmd;
    send(wire::EncodeQuery(nextId(), q));
    std::string bytes = readMessage();
    auto h = wire::DecodeHeader(bytes);
    EXPECT_TRUE(h.ok());
    EXPECT_EQ(h->ResponseTo, lastId_);
    auto reply = wire::DecodeReply(bytes);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().Message());
    if (!reply.ok() || reply->Documents.size() != 1) return {};
    return reply->Documents[0];
  }

  // Appends "$db" as the last field of cmd, which is taken by value so the caller's document is
  // left as it was; flags are 0.
  bson::D msg(const std::string& db, bson::D cmd) {
    cmd.push_back({"$db", db});
    wire::Msg m;
    m.Body = std::move(cmd);
    send(wire::EncodeMsg(nextId(), 0, m));
    return readMsgReply();
  }

  // Also reads the reply to a request sent with send(), provided that request took its id from
  // nextId() so lastId_ matches.
  bson::D readMsgReply() {
    std::string bytes = readMessage();
    auto h = wire::DecodeHeader(bytes);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) return {};
    EXPECT_EQ(h->ResponseTo, lastId_);
    auto reply = wire::DecodeMsg(bytes);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().Message());
    return reply.ok() ? reply->Body : bson::D{};
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int32_t lastId_ = 0;
};

// Walks a dotted path one name at a time: "cursor.id" finds cursor, then id inside it. A missing
// step or a non-document step on the way gives the shared Undefined value, so callers compare
// without null checks.
inline const bson::Value& field(const bson::D& doc, std::string_view path) {
  static const bson::Value missing = bson::Undefined{};
  const bson::D* d = &doc;
  while (true) {
    size_t dot = path.find('.');
    const bson::Value* v = bson::Lookup(*d, path.substr(0, dot));
    if (v == nullptr) return missing;
    if (dot == std::string_view::npos) return *v;
    if (!v->is<bson::D>()) return missing;
    d = &v->as<bson::D>();
    path = path.substr(dot + 1);
  }
}

inline bool isOk(const bson::D& reply) { return field(reply, "ok") == bson::Value(1.0); }

inline std::string errmsg(const bson::D& reply) {
  const bson::Value& v = field(reply, "errmsg");
  // Without a string errmsg the whole reply is printed, so a failing expectation still shows what
  // came back.
  return v.is<std::string>() ? v.as<std::string>() : "(no errmsg: " + bson::FormatValue(reply) + ")";
}

inline int32_t code(const bson::D& reply) {
  const bson::Value& v = field(reply, "code");
  // -1 when code is absent or not an int32.
  return v.is<int32_t>() ? v.as<int32_t>() : -1;
}

// firstBatch by default, nextBatch for getMore replies; a missing or non-array batch gives an
// empty vector.
inline std::vector<bson::D> batch(const bson::D& reply, const char* which = "firstBatch") {
  std::vector<bson::D> out;
  const bson::Value& v = field(reply, std::string("cursor.") + which);
  if (!v.is<bson::Array>()) return out;
  for (const auto& e : v.as<bson::Array>()) out.push_back(e.as<bson::D>());
  return out;
}

inline std::vector<std::string> names(const std::vector<bson::D>& docs, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(field(d, key).as<std::string>());
  return out;
}

inline int64_t cursorId(const bson::D& reply) { return field(reply, "cursor.id").as<int64_t>(); }

//! A started server with the test data and no users.
class ServerTest : public ::testing::Test {
 protected:
  // The server lives in server_ until the fixture goes; a failed Start fails the test fatally but
  // returns only from start().
  void start(Options options) {
    server_ = std::make_unique<QuarndServer>(std::move(options));
    auto st = server_->Start();
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // Only the test data is set, so the server starts with no users.
  void startDefault() {
    Options o;
    o.Data = testData();
    start(std::move(o));
  }
  std::unique_ptr<QuarndServer> server_;
};

// An aggregation of `coll` with one $sample stage of `size`.
inline bson::D sampleCommand(const char* coll, int32_t size, bson::D cursor = {}) {
  // The cursor document is passed through, so a test can add options such as a batch size; empty
  // by default.
  return {{"aggregate", coll},
          {"pipeline", bson::Array{bson::D{{"$sample", bson::D{{"size", size}}}}}},
          {"allowDiskUse", true},
          {"cursor", std::move(cursor)}};
}

// Every document of a cursor, following it with getMore.
inline std::vector<bson::D> drain(RawClient& client, const std::string& db, const std::string& coll, bson::D reply) {
  // Begins with the first batch and sends getMore while the cursor id is nonzero, appending each
  // nextBatch in order; an id of 0 ends the loop.
  std::vector<bson::D> all = batch(reply);
  while (cursorId(reply) != 0) {
    reply = client.msg(db, {{"getMore", cursorId(reply)}, {"collection", coll}});
    EXPECT_TRUE(isOk(reply)) << bson::FormatValue(reply);
    auto more = batch(reply, "nextBatch");
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

}  // namespace qtools::testing::servertest
