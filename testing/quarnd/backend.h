// The stand-in's command side, apart from sockets and framing: it runs one
// decoded command against the data, the cursors and the users, and returns
// the reply document. One lock guards everything, so connections may call it
// from their own threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testing/quarnd/auth.h"
#include "testing/quarnd/server.h"

namespace qtools::testing {

//! What a server remembers about one connection.
struct ConnectionState {
  std::optional<std::pair<std::string, std::string>> LoggedIn;  // (database, user)
  std::map<int32_t, SaslConversation> Conversations;
  int32_t NextConversationId = 1;
  std::optional<std::string> ClientSubject;  // of the client certificate of a TLS connection (RFC 2253)
  bool Greeted = false;  // the handshake, the connection's first isMaster, is answered
};

class Backend {
 public:
  /// Takes the data, users and settings of `options`; `address` is the
  /// server's own "host:port".
  static Result<std::unique_ptr<Backend>> Create(Options options, std::string address);

  /// Runs `command` against database `db` and returns the reply document;
  /// a failed command gives {ok: 0, errmsg, code}.
  bson::D Run(const std::string& db, const bson::D& command, ConnectionState& conn, bool forgeSignature);

  /// The highest wire version the handshake reports now.
  int32_t MaxWireVersion() const;
  void SetTopology(Topology topology);
  size_t OpenCursors() const;
  std::vector<bson::D> Documents(const std::string& db, const std::string& coll) const;

 private:
  struct Cursor {
    std::string Ns;
    std::string Collection;
    std::vector<bson::D> Docs;
    size_t Next = 0;
  };
  using Handler = bson::D (Backend::*)(const std::string& db, const bson::D& cmd, ConnectionState& conn);

  Backend(Options options, std::string address, Authenticator auth);

  bson::D isMaster(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D listDatabases(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D listCollections(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D listIndexes(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D aggregate(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D getMore(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D killCursors(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D find(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D remove(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D repairCursor(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D saslStart(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D saslContinue(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  bson::D authenticate(const std::string& db, const bson::D& cmd, ConnectionState& conn);

  // A cursor reply over `docs`: the first batch, and an open cursor when more remain.
  bson::D cursorReply(const std::string& ns, const std::string& coll, std::vector<bson::D> docs, size_t firstBatch);
  // Runs the stages over `docs`; the error reply of a stage it refuses.
  std::optional<bson::D> runPipeline(const bson::Array& pipeline, std::vector<bson::D>& docs);
  std::vector<bson::D> sample(std::vector<bson::D> docs, size_t size);
  bool offers(const std::string& mechanism) const;

  static const std::map<std::string, Handler>& handlers();

  mutable std::mutex mu_;
  Options options_;
  std::string address_;
  Authenticator auth_;
  std::mt19937_64 rng_;
  std::map<int64_t, Cursor> cursors_;
  int64_t nextCursorId_;
  bool forgeSignature_ = false;  // for the command being run
};

/// The reply of a failed command.
bson::D ErrorReply(int32_t code, const std::string& message);

}  // namespace qtools::testing
