// The stand-in's network side (see server.h): a listener thread, one thread
// per connection, TLS on the connection's socket when configured, message
// framing through the driver's wire functions, and the faults that break
// replies on purpose. Commands run in the Backend.
#include "testing/quarnd/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "common/db/openssl/tls.h"
#include "common/bson/codec.h"
#include "quarnlink/wire.h"
#include "testing/quarnd/backend.h"

namespace qtools::testing {

namespace wire = quarnlink::wire;

namespace {

constexpr int32_t kUnsupportedOpQuery = 352;
constexpr int32_t kMissingDb = 40571;

//! One connection's byte stream: the socket itself, or TLS over it.
struct Stream {
  int Fd = -1;
  SSL* Tls = nullptr;

  // Some bytes into `out`; 0 or less when the peer is gone.
  ssize_t receive(char* out, size_t n) const {
    if (Tls != nullptr) return SSL_read(Tls, out, static_cast<int>(n));
    ssize_t got;
    while ((got = recv(Fd, out, n, 0)) < 0 && errno == EINTR) {
    }
    return got;
  }
  // Some of `bytes`; 0 or less when the peer is gone.
  ssize_t transmit(std::string_view bytes) const {
    if (Tls != nullptr) return SSL_write(Tls, bytes.data(), static_cast<int>(bytes.size()));
    ssize_t sent;
    while ((sent = send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent;
  }
};

bool readFull(const Stream& s, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = s.receive(out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFull(const Stream& s, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = s.transmit(bytes);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads and drops what the peer sends until it closes the connection: a
// server that stalls keeps the connection open and answers nothing.
void drain(const Stream& s) {
  char sink[4096];
  while (s.receive(sink, sizeof sink) > 0) {
  }
}

// One whole message (header included), or nothing when the peer is gone or
// the header is unacceptable.
std::optional<std::string> readMessage(const Stream& s) {
  std::string bytes(wire::kHeaderSize, '\0');
  if (!readFull(s, bytes.data(), bytes.size())) return std::nullopt;
  auto header = wire::DecodeHeader(bytes);
  if (!header.ok()) return std::nullopt;
  bytes.resize(static_cast<size_t>(header->MessageLength));
  if (!readFull(s, bytes.data() + wire::kHeaderSize, bytes.size() - wire::kHeaderSize)) return std::nullopt;
  return bytes;
}

// The server's TLS context: its certificate and key, and with a CA file the
// demand for a client certificate that the CA verifies.
Result<db::openssl::CtxPtr> serverContext(const Options& o) {
  db::openssl::Init();
  db::openssl::CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Errorf("tls: %v", db::openssl::SSLErrors());
  const char* pem = o.TLSPEMFile.c_str();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), pem) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), pem, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Errorf("tls certificate %s: %v", o.TLSPEMFile, db::openssl::SSLErrors());
  }
  if (o.TLSCAFile.empty()) return ctx;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.TLSCAFile.c_str());
  if (names == nullptr || SSL_CTX_load_verify_locations(ctx.get(), o.TLSCAFile.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    return Errorf("tls CA file %s: %v", o.TLSCAFile, db::openssl::SSLErrors());
  }
  SSL_CTX_set_client_CA_list(ctx.get(), names);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

struct SSLDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

int32_t getInt32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}

void putInt32(std::string& b, size_t at, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// Breaks an encoded reply the way `m` says; a checksum is recomputed so the
// client meets the intended fault, not a checksum mismatch.
void malform(std::string& b, Malformation m) {
  const int32_t opCode = getInt32(b, 12);
  // Where the first reply document starts: after OP_REPLY's 20 bytes of
  // fields, or after OP_MSG's flag bits and section kind byte.
  const size_t doc = opCode == wire::kOpReply ? 36 : 21;
  switch (m) {
    case Malformation::ShortMessageLength:
      putInt32(b, 0, 8);
      break;
    case Malformation::OversizeMessageLength:
      putInt32(b, 0, 0x7FFFFFF0);
      break;
    case Malformation::WrongResponseTo:
      putInt32(b, 8, getInt32(b, 8) + 1000);
      break;
    case Malformation::DocumentLengthOverrun:
      putInt32(b, doc, getInt32(b, doc) + 1000);
      break;
    case Malformation::UnknownElementType:
      b[doc + 4] = 0x13;
      break;
    case Malformation::MoreToCome:
      if (opCode == wire::kOpMsg) putInt32(b, 16, getInt32(b, 16) | static_cast<int32_t>(wire::kMsgMoreToCome));
      break;
  }
  if (opCode == wire::kOpMsg && (getInt32(b, 16) & static_cast<int32_t>(wire::kMsgChecksumPresent))) {
    putInt32(b, b.size() - 4, static_cast<int32_t>(wire::Crc32c(std::string_view(b).substr(0, b.size() - 4))));
  }
}

//! One decoded request.
struct Request {
  int32_t OpCode = 0;
  int32_t RequestID = 0;
  int32_t Flags = 0;
  std::string Database;
  bson::D Command;
  std::optional<bson::D> Refusal;  // a reply that answers the request without running it
};

bool isHandshake(const bson::D& cmd) {
  return !cmd.empty() && (cmd.front().Name == "isMaster" || cmd.front().Name == "ismaster");
}

std::string commandName(const bson::D& cmd) { return cmd.empty() ? "" : cmd.front().Name; }

// The collection a request is about: the "collection" of a getMore, else
// the name a command gives as its value (aggregate, listIndexes, find, ...).
std::string collectionOf(const bson::D& cmd) {
  if (cmd.empty()) return "";
  const bson::Value* named = cmd.front().Name == "getMore" ? bson::Lookup(cmd, "collection") : &cmd.front().Val;
  return named != nullptr && named->is<std::string>() ? named->as<std::string>() : "";
}

bool matches(const Fault& f, const bson::D& cmd) {
  return (f.Command.empty() || f.Command == commandName(cmd)) &&
         (f.Collection.empty() || f.Collection == collectionOf(cmd));
}

// {cursor: {id, ns, <batchField>: batch}, ok: 1}.
bson::D cursorReply(bson::Value id, const std::string& ns, const char* batchField, bson::Array batch) {
  bson::D cursor{{"id", std::move(id)}, {"ns", ns}, {batchField, std::move(batch)}};
  return bson::D{{"cursor", std::move(cursor)}, {"ok", 1.0}};
}

// What a cursor that never ends answers a getMore: the same cursor, open,
// with `docs` documents that the server makes up.
bson::D endlessBatch(const Request& getMore, int32_t docs, int64_t& made) {
  const bson::Value* id = bson::Lookup(getMore.Command, "getMore");
  bson::Array batch;
  for (int32_t i = 0; i < docs; ++i) batch.emplace_back(bson::D{{"n", ++made}});
  return cursorReply(id != nullptr ? *id : bson::Value(int64_t{0}),
                     getMore.Database + "." + collectionOf(getMore.Command), "nextBatch", std::move(batch));
}

// The cursor "collections" of the listings, as the namespaces of their replies end.
constexpr std::string_view kCollectionsListing = "$cmd.listCollections";
constexpr std::string_view kIndexesListing = "$cmd.listIndexes.";
// Made-up listing cursors are numbered far from the backend's own.
constexpr int64_t kFirstEndlessListingId = int64_t{1} << 50;

// The cursor collection of a listing command: "$cmd.listCollections" or
// "$cmd.listIndexes.<collection>"; empty for any other command.
std::string listingCursorOf(const bson::D& cmd) {
  const std::string name = commandName(cmd);
  if (name == "listCollections") return std::string(kCollectionsListing);
  if (name == "listIndexes") return std::string(kIndexesListing) + collectionOf(cmd);
  return "";
}

// The made-up entry number `n` of the listing on `cursorColl` of `db`: an
// index of the listed collection, or a collection; its name is padded to
// `nameLength` bytes.
bson::D madeUpEntry(const std::string& db, const std::string& cursorColl, int64_t n, size_t nameLength) {
  const bool indexes = cursorColl.starts_with(kIndexesListing);
  std::string name = format::Sprintf(indexes ? "f%d_1" : "listed%d", n);
  if (name.size() < nameLength) name.resize(nameLength, 'x');
  if (!indexes) return {{"name", name}, {"type", "collection"}};
  return {{"v", int32_t{2}},
          {"key", bson::D{{format::Sprintf("f%d", n), int32_t{1}}}},
          {"name", name},
          {"ns", db + "." + cursorColl.substr(kIndexesListing.size())}};
}

// The command as recorded for tests: SASL payloads are replaced, so no
// password or proof is kept.
bson::D redacted(bson::D cmd) {
  const std::string name = commandName(cmd);
  if (name != "saslStart" && name != "saslContinue") return cmd;
  for (auto& e : cmd) {
    if (e.Name == "payload") e.Val = "<redacted>";
  }
  return cmd;
}

// "host:port", an IPv6 host in brackets as clients write it.
std::string hostPort(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return format::Sprintf(ipv6 ? "[%s]:%d" : "%s:%d", host, port);
}

//! An IPv4 or IPv6 socket address to listen on.
struct ListenAddr {
  sockaddr_storage Storage{};
  socklen_t Size = 0;
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&Storage); }
};

// `host`, an IPv4 or IPv6 literal, with `port`.
Result<ListenAddr> listenAddr(const std::string& host, uint16_t port) {
  ListenAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.Storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.Size = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.Storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.Size = sizeof(sockaddr_in6);
    return out;
  }
  return Errorf("listen on %s: not an IP address", host);
}

// The port the bound socket `fd` was given.
uint16_t boundPort(int fd) {
  ListenAddr addr;
  socklen_t len = sizeof addr.Storage;
  getsockname(fd, addr.Get(), &len);
  if (addr.Storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr.Storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr.Storage)->sin_port);
}

}  // namespace

class QuarndServer::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    faults_.push_back({options_.InitialFault});
    for (const auto& f : options_.MoreFaults) faults_.push_back({f});
  }
  ~Impl() { Stop(); }

  Status Start();
  void Stop();
  uint16_t Port() const { return port_; }
  std::string Address() const { return hostPort(options_.Host, port_); }

  void SetTopology(Topology t) {
    if (backend_)
      backend_->SetTopology(std::move(t));
    else
      options_.InitialTopology = std::move(t);
  }
  void SetFault(Fault f) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = {{std::move(f)}};
  }
  std::vector<ReceivedCommand> ReceivedCommands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  size_t OpenCursors() const { return backend_ ? backend_->OpenCursors() : 0; }
  std::vector<bson::D> Documents(const std::string& db, const std::string& coll) const {
    if (backend_) return backend_->Documents(db, coll);
    const Collection* c = options_.Data.Find(db, coll);
    return c ? c->Documents : std::vector<bson::D>{};
  }

 private:
  struct Connection {
    int Fd = -1;
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  struct ActiveFault {
    Fault Rule;
    int Passed = 0;  // matching requests answered normally so far
  };
  //! A listing cursor that EndlessListing made up.
  struct EndlessListingCursor {
    std::string Collection;  // the cursor collection, "$cmd.listCollections" or "$cmd.listIndexes.<coll>"
    size_t NameLength = 0;
  };

  void acceptLoop();
  void serve(Connection* conn);
  Request decode(const std::string& message) const;
  std::optional<Fault> strike(const bson::D& command, bool* forge);
  std::optional<bson::D> endlessListing(const Request& req, const std::optional<Fault>& fault);
  std::string encode(const Request& req, std::string_view reply);
  void reapFinished();

  Options options_;
  std::unique_ptr<Backend> backend_;
  db::openssl::CtxPtr tls_;  // when the server speaks TLS
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // guards the members below
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<ActiveFault> faults_;
  std::vector<ReceivedCommand> received_;
  int32_t nextRequestId_ = 1;
  int64_t madeUp_ = 0;  // numbers what EndlessCursor and EndlessListing make up
  std::map<int64_t, EndlessListingCursor> endlessListings_;  // by cursor id
  int64_t nextEndlessListingId_ = kFirstEndlessListingId;
};

Status QuarndServer::Impl::Start() {
  if (listenFd_ >= 0) return Errorf("the stand-in server is already started");
  if (!options_.TLSCAFile.empty() && options_.TLSPEMFile.empty()) {
    return Errorf("a TLS CA file needs a TLS certificate");
  }
  if (!options_.TLSPEMFile.empty()) {
    auto ctx = serverContext(options_);
    if (!ctx.ok()) return ctx.error();
    tls_ = std::move(*ctx);
  }
  auto addr = listenAddr(options_.Host, options_.Port);
  if (!addr.ok()) return addr.error();
  const std::string where = hostPort(options_.Host, options_.Port);
  int fd = socket(addr->Storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen on %s: %s", where, std::strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, addr->Get(), addr->Size) != 0 || listen(fd, 64) != 0) {
    Error err = Errorf("listen on %s: %s", where, std::strerror(errno));
    close(fd);
    return err;
  }
  port_ = boundPort(fd);

  auto backend = Backend::Create(options_, Address());
  if (!backend.ok()) {
    close(fd);
    return backend.error();
  }
  backend_ = std::move(*backend);
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void QuarndServer::Impl::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  close(listenFd_);
  listenFd_ = -1;
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : connections_) shutdown(c->Fd, SHUT_RDWR);
    conns.swap(connections_);
  }
  for (auto& c : conns) {
    c->Thread.join();
    close(c->Fd);
  }
}

void QuarndServer::Impl::reapFinished() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!(*it)->Done) {
      ++it;
      continue;
    }
    (*it)->Thread.join();
    close((*it)->Fd);
    it = connections_.erase(it);
  }
}

void QuarndServer::Impl::acceptLoop() {
  while (!stopping_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    reapFinished();
    auto conn = std::make_unique<Connection>();
    conn->Fd = fd;
    Connection* raw = conn.get();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    raw->Thread = std::thread([this, raw] { serve(raw); });
    connections_.push_back(std::move(conn));
  }
}

Request QuarndServer::Impl::decode(const std::string& message) const {
  Request req;
  req.OpCode = getInt32(message, 12);
  req.RequestID = getInt32(message, 4);
  const int32_t maxWire = backend_->MaxWireVersion();
  if (req.OpCode == wire::kOpQuery) {
    auto q = wire::DecodeQuery(message);
    if (!q.ok()) return Request{};
    req.Flags = q->Flags;
    req.Command = std::move(q->Document);
    const std::string& ns = q->FullCollectionName;
    if (!ns.ends_with(".$cmd")) {
      req.Refusal =
          ErrorReply(kUnsupportedOpQuery, format::Sprintf("only commands on <db>.$cmd are served, not %s", ns));
      return req;
    }
    req.Database = ns.substr(0, ns.size() - 5);
    if (maxWire >= 6 && !isHandshake(req.Command)) {
      req.Refusal =
          ErrorReply(kUnsupportedOpQuery, "OP_QUERY is only accepted for the handshake at wire version 6 and above");
    }
    return req;
  }
  // A server below wire version 6 does not know OP_MSG and hangs up on it.
  if (req.OpCode != wire::kOpMsg || maxWire < 6) return Request{};
  auto m = wire::DecodeMsg(message);
  if (!m.ok()) return Request{};
  req.Flags = static_cast<int32_t>(m->FlagBits);
  req.Command = std::move(m->Body);
  for (auto& seq : m->Sequences) {
    bson::Array docs;
    for (auto& d : seq.Documents) docs.emplace_back(std::move(d));
    req.Command.push_back({seq.Identifier, std::move(docs)});
  }
  const bson::Value* db = bson::Lookup(req.Command, "$db");
  if (db == nullptr || !db->is<std::string>()) {
    req.Refusal = ErrorReply(kMissingDb, "OP_MSG requests require a $db argument");
  } else {
    req.Database = db->as<std::string>();
  }
  return req;
}

std::optional<Fault> QuarndServer::Impl::strike(const bson::D& command, bool* forge) {
  std::lock_guard<std::mutex> lock(mu_);
  *forge = std::any_of(faults_.begin(), faults_.end(),
                       [](const ActiveFault& f) { return f.Rule.Kind == FaultKind::ForgedSignature; });
  for (auto& f : faults_) {
    const bool inert = f.Rule.Kind == FaultKind::None || f.Rule.Kind == FaultKind::ForgedSignature;
    if (inert || !matches(f.Rule, command)) continue;
    if (f.Passed < f.Rule.After) {
      ++f.Passed;
      continue;
    }
    return f.Rule;
  }
  return std::nullopt;
}

// A listing command hit by EndlessListing opens a made-up cursor; a getMore
// of such a cursor gets its next batch. Nothing for any other request.
std::optional<bson::D> QuarndServer::Impl::endlessListing(const Request& req, const std::optional<Fault>& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t id = 0;
  const char* batchField = "nextBatch";
  const std::string listing = listingCursorOf(req.Command);
  if (fault && fault->Kind == FaultKind::EndlessListing && !listing.empty()) {
    id = nextEndlessListingId_++;
    endlessListings_[id] = {listing, fault->NameLength};
    batchField = "firstBatch";
  } else if (const bson::Value* more = bson::Lookup(req.Command, "getMore"); more != nullptr && more->is<int64_t>()) {
    id = more->as<int64_t>();
  }
  const auto cursor = endlessListings_.find(id);
  if (cursor == endlessListings_.end()) return std::nullopt;
  bson::Array batch;
  for (int32_t i = 0; i < options_.BatchSize; ++i) {
    batch.emplace_back(madeUpEntry(req.Database, cursor->second.Collection, ++madeUp_, cursor->second.NameLength));
  }
  return cursorReply(id, req.Database + "." + cursor->second.Collection, batchField, std::move(batch));
}

std::string QuarndServer::Impl::encode(const Request& req, std::string_view reply) {
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextRequestId_++;
  }
  if (req.OpCode == wire::kOpQuery) return wire::EncodeReplyDocument(id, req.RequestID, reply);
  return wire::EncodeMsgBody(id, req.RequestID, reply, options_.ChecksumReplies);
}

void QuarndServer::Impl::serve(Connection* conn) {
  ConnectionState state;
  std::unique_ptr<SSL, SSLDeleter> tls;
  if (tls_) {
    // OpenSSL writes to the socket with write(): a client that hung up must
    // end this connection, not the process.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    tls.reset(SSL_new(tls_.get()));
    if (!tls || SSL_set_fd(tls.get(), conn->Fd) != 1 || SSL_accept(tls.get()) != 1) {
      shutdown(conn->Fd, SHUT_RDWR);
      conn->Done = true;
      return;
    }
    if (db::openssl::X509Ptr cert{SSL_get1_peer_certificate(tls.get())}) {
      state.ClientSubject = db::openssl::SubjectOf(cert.get());
    }
  }
  const Stream stream{conn->Fd, tls.get()};
  while (true) {
    auto message = readMessage(stream);
    if (!message) break;
    Request req = decode(*message);
    if (req.OpCode == 0) break;  // undecodable: hang up, as a server does
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back({req.OpCode, req.Flags, req.Database, redacted(req.Command)});
    }
    bool forge = false;
    const std::optional<Fault> hit = strike(req.Command, &forge);
    const FaultKind fault = hit ? hit->Kind : FaultKind::None;
    if (fault == FaultKind::Close) break;
    if (fault == FaultKind::Stall) {
      drain(stream);
      break;
    }
    std::string reply;
    if (req.Refusal) {
      reply = bson::Marshal(*req.Refusal);
    } else if (fault == FaultKind::CommandError) {
      reply = bson::Marshal(ErrorReply(hit->ErrorCode, hit->ErrorMessage));
    } else if (fault == FaultKind::EndlessCursor || fault == FaultKind::EmptyBatches) {
      std::lock_guard<std::mutex> lock(mu_);
      const int32_t docs = fault == FaultKind::EndlessCursor ? options_.BatchSize : 0;
      reply = bson::Marshal(endlessBatch(req, docs, madeUp_));
    } else if (auto listing = endlessListing(req, hit)) {
      reply = bson::Marshal(*listing);
    } else {
      reply = backend_->Run(req.Database, req.Command, state, forge);
    }
    // A client that says "more to come" expects no answer.
    if (req.OpCode == wire::kOpMsg && (req.Flags & static_cast<int32_t>(wire::kMsgMoreToCome))) continue;
    std::string bytes = encode(req, reply);
    if (fault == FaultKind::Malformed) malform(bytes, hit->Malform);
    if (fault == FaultKind::ShortReply) {
      // The header promises every byte; half of them come, then nothing.
      writeFull(stream, std::string_view(bytes).substr(0, std::max<size_t>(wire::kHeaderSize + 1, bytes.size() / 2)));
      drain(stream);
      break;
    }
    if (!writeFull(stream, bytes)) break;
  }
  shutdown(conn->Fd, SHUT_RDWR);
  conn->Done = true;
}

QuarndServer::QuarndServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
QuarndServer::~QuarndServer() = default;
Status QuarndServer::Start() { return impl_->Start(); }
uint16_t QuarndServer::Port() const { return impl_->Port(); }
std::string QuarndServer::Address() const { return impl_->Address(); }
void QuarndServer::Stop() { impl_->Stop(); }
void QuarndServer::SetTopology(Topology topology) { impl_->SetTopology(std::move(topology)); }
void QuarndServer::SetFault(Fault fault) { impl_->SetFault(std::move(fault)); }
std::vector<ReceivedCommand> QuarndServer::ReceivedCommands() const { return impl_->ReceivedCommands(); }
size_t QuarndServer::OpenCursors() const { return impl_->OpenCursors(); }
std::vector<bson::D> QuarndServer::Documents(const std::string& db, const std::string& coll) const {
  return impl_->Documents(db, coll);
}

}  // namespace qtools::testing
