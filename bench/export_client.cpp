// export-client: the floor that a schema export is measured against. It
// sends the commands quarnvorsk sends to export one database (the handshake,
// listCollections, then per collection the $sample aggregate with its
// getMores and listIndexes) over one plain connection, reads each reply into
// one reused buffer and discards it. Nothing is decoded beyond the cursor id
// of each reply and the collection names of the listing.
//
//   export-client HOST:PORT DATABASE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "quarnlink/wire.h"

namespace {

using namespace qtools;
namespace bson = qtools::bson;
namespace wire = quarnlink::wire;

// What quarnvorsk samples of each collection.
constexpr int32_t kSampleSize = 1000;

int32_t readInt32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

int64_t readInt64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return static_cast<int64_t>(v);
}

//! One element of an encoded document: its type byte and its value's bytes.
struct Element {
  uint8_t Type = 0;
  std::string_view Value;
};

// The size of an element's value that starts at `at`, or nothing when the
// type is unknown or the value does not fit.
std::optional<size_t> valueSize(std::string_view doc, uint8_t type, size_t at) {
  const size_t left = doc.size() - at;
  auto prefixed = [&](size_t extra) -> std::optional<size_t> {
    if (left < 4) return std::nullopt;
    const int32_t n = readInt32(doc, at);
    if (n < 0 || static_cast<size_t>(n) + extra > left) return std::nullopt;
    return static_cast<size_t>(n) + extra;
  };
  auto cstrings = [&](int count) -> std::optional<size_t> {
    size_t end = at;
    for (int i = 0; i < count; ++i) {
      end = doc.find('\0', end);
      if (end == std::string_view::npos) return std::nullopt;
      ++end;
    }
    return end - at;
  };
  std::optional<size_t> size;
  switch (type) {
    case 0x01: case 0x09: case 0x11: case 0x12: size = 8; break;
    case 0x02: case 0x0D: case 0x0E: size = prefixed(4); break;
    case 0x03: case 0x04: case 0x0F: size = prefixed(0); break;
    case 0x05: size = prefixed(5); break;
    case 0x06: case 0x0A: case 0x7F: case 0xFF: size = 0; break;
    case 0x07: size = 12; break;
    case 0x08: size = 1; break;
    case 0x0B: size = cstrings(2); break;
    case 0x0C: if (auto ns = prefixed(4)) size = *ns + 12; break;
    case 0x10: size = 4; break;
    default: return std::nullopt;
  }
  if (!size || *size > left) return std::nullopt;
  return size;
}

// The first element named `name` of the encoded document `doc`, walking the
// elements before it without decoding them.
std::optional<Element> findField(std::string_view doc, std::string_view name) {
  if (doc.size() < 5 || readInt32(doc, 0) != static_cast<int32_t>(doc.size())) return std::nullopt;
  size_t at = 4;
  while (at < doc.size() - 1) {
    const auto type = static_cast<uint8_t>(doc[at++]);
    const size_t nameEnd = doc.find('\0', at);
    if (nameEnd == std::string_view::npos) return std::nullopt;
    const std::string_view field = doc.substr(at, nameEnd - at);
    at = nameEnd + 1;
    auto size = valueSize(doc, type, at);
    if (!size) return std::nullopt;
    if (field == name) return Element{type, doc.substr(at, *size)};
    at += *size;
  }
  return std::nullopt;
}

// The values of an encoded array, in order.
std::vector<Element> arrayValues(std::string_view array) {
  std::vector<Element> out;
  for (int i = 0;; ++i) {
    auto e = findField(array, std::to_string(i));
    if (!e) return out;
    out.push_back(*e);
  }
}

//! One plain connection to the server, with the buffer every reply is read into.
class Connection {
 public:
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  Status Dial(const std::string& host, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Errorf("%s is not an IPv4 address", host);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Errorf("connect to %s:%d: %s", host, port, std::strerror(errno));
    }
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {};
  }

  /// Sends the handshake as quarnvorsk's driver does: {isMaster: 1} in OP_QUERY on admin.$cmd.
  Status Handshake() {
    wire::Query q;
    q.FullCollectionName = "admin.$cmd";
    q.Document = {{"isMaster", int32_t{1}}};
    auto reply = roundTrip(wire::EncodeQuery(nextId_++, q));
    if (!reply.ok()) return reply.error();
    return {};
  }

  /// Runs `command` on `db` in OP_MSG; the reply's body document, valid until the next call.
  Result<std::string_view> Command(const std::string& db, bson::D command) {
    command.push_back({"$db", db});
    wire::Msg m;
    m.Body = std::move(command);
    auto reply = roundTrip(wire::EncodeMsg(nextId_++, 0, m));
    if (!reply.ok()) return reply.error();
    // The body follows the flag bits and the section's kind byte.
    constexpr size_t kBody = wire::kHeaderSize + 5;
    if (reply->size() < kBody + 5 || (*reply)[kBody - 1] != 0) return Errorf("a reply without a body section");
    std::string_view body = reply->substr(kBody);
    const int32_t length = readInt32(body, 0);
    if (length < 5 || static_cast<size_t>(length) > body.size()) return Errorf("a reply body of bad length");
    return body.substr(0, static_cast<size_t>(length));
  }

 private:
  // Sends a request and reads the whole reply message into the buffer.
  Result<std::string_view> roundTrip(const std::string& request) {
    if (!writeAll(request)) return Errorf("send: %s", std::strerror(errno));
    buffer_.resize(wire::kHeaderSize);
    if (!readAll(buffer_.data(), wire::kHeaderSize)) return Errorf("the server closed the connection");
    auto header = wire::DecodeHeader(buffer_);
    if (!header.ok()) return header.error();
    buffer_.resize(static_cast<size_t>(header->MessageLength));
    if (!readAll(buffer_.data() + wire::kHeaderSize, buffer_.size() - wire::kHeaderSize)) {
      return Errorf("the server closed the connection");
    }
    return std::string_view(buffer_);
  }

  bool writeAll(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool readAll(char* out, size_t n) const {
    while (n > 0) {
      const ssize_t got = recv(fd_, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  int32_t nextId_ = 1;
  std::string buffer_;
};

//! A cursor reply's id and its batch, still encoded.
struct CursorBatch {
  int64_t Id = 0;
  std::string_view Batch;
};

Result<CursorBatch> cursorOf(std::string_view reply, std::string_view batchField) {
  auto cursor = findField(reply, "cursor");
  if (!cursor || cursor->Type != 0x03) {
    auto message = findField(reply, "errmsg");
    if (message && message->Type == 0x02 && message->Value.size() > 4) {
      return Errorf("the server answered: %s", message->Value.substr(4, message->Value.size() - 5));
    }
    return Errorf("a reply without a cursor");
  }
  auto id = findField(cursor->Value, "id");
  if (!id || id->Type != 0x12) return Errorf("a cursor without a 64-bit id");
  auto batch = findField(cursor->Value, batchField);
  if (!batch || batch->Type != 0x04) return Errorf("a cursor without its %s", batchField);
  return CursorBatch{readInt64(id->Value, 0), batch->Value};
}

// Runs a cursor command and fetches its getMores until the cursor is
// exhausted; `onBatch` sees each batch while it is in the buffer.
template <typename OnBatch>
Status drain(Connection& conn, const std::string& db, bson::D command, const std::string& cursorCollection,
             OnBatch onBatch) {
  auto reply = conn.Command(db, std::move(command));
  if (!reply.ok()) return reply.error();
  auto batch = cursorOf(*reply, "firstBatch");
  if (!batch.ok()) return batch.error();
  onBatch(batch->Batch);
  while (batch->Id != 0) {
    reply = conn.Command(db, {{"getMore", batch->Id}, {"collection", cursorCollection}});
    if (!reply.ok()) return reply.error();
    batch = cursorOf(*reply, "nextBatch");
    if (!batch.ok()) return batch.error();
    onBatch(batch->Batch);
  }
  return {};
}

Result<std::vector<std::string>> collectionNames(Connection& conn, const std::string& db) {
  std::vector<std::string> names;
  auto st = drain(conn, db, {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}}, "$cmd.listCollections",
                  [&](std::string_view batch) {
                    for (const auto& entry : arrayValues(batch)) {
                      auto name = entry.Type == 0x03 ? findField(entry.Value, "name") : std::nullopt;
                      if (name && name->Type == 0x02 && name->Value.size() > 4) {
                        names.emplace_back(name->Value.substr(4, name->Value.size() - 5));
                      }
                    }
                  });
  if (!st) return st.error();
  // The driver hands the names out sorted byte-wise; the export follows that order.
  std::sort(names.begin(), names.end());
  return names;
}

Status exportDatabase(Connection& conn, const std::string& db) {
  if (auto st = conn.Handshake(); !st) return st;
  auto names = collectionNames(conn, db);
  if (!names.ok()) return names.error();
  const auto discard = [](std::string_view) {};
  for (const auto& name : *names) {
    if (name.starts_with("system.")) continue;
    const bson::Array pipeline = {bson::D{{"$sample", bson::D{{"size", kSampleSize}}}}};
    bson::D aggregate{{"aggregate", name}, {"pipeline", pipeline}, {"allowDiskUse", true}, {"cursor", bson::D{}}};
    if (auto st = drain(conn, db, std::move(aggregate), name, discard); !st) return st;
    bson::D indexes{{"listIndexes", name}, {"cursor", bson::D{}}};
    if (auto st = drain(conn, db, std::move(indexes), "$cmd.listIndexes." + name, discard); !st) return st;
  }
  return {};
}

Result<std::pair<std::string, uint16_t>> splitAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  uint16_t port = 0;
  if (colon == std::string_view::npos) return Errorf("%q names no port", address);
  auto [end, ec] = std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  if (ec != std::errc() || end != address.data() + address.size()) return Errorf("%q has a bad port", address);
  return std::pair{std::string(address.substr(0, colon)), port};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: export-client HOST:PORT DATABASE\n";
    return 2;
  }
  auto address = splitAddress(argv[1]);
  if (!address.ok()) {
    std::cerr << "export-client: " << address.error().Message() << "\n";
    return 2;
  }
  Connection conn;
  Status st = conn.Dial(address->first, address->second);
  if (st) st = exportDatabase(conn, argv[2]);
  if (!st) {
    std::cerr << "export-client: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}
