// The stand-in's command side, apart from sockets and framing: it runs one
// decoded command against the data, the cursors and the users, and returns
// the encoded reply document. Every stored document is encoded once; cursor
// replies copy those bytes, and samples and sorts work on positions, so no
// document is copied as a tree per request. One lock guards everything, so
// connections may call it from their own threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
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

  /// Runs `command` against database `db` and returns the reply document's
  /// BSON bytes; a failed command gives {ok: 0, errmsg, code}.
  std::string Run(const std::string& db, const bson::D& command, ConnectionState& conn, bool forgeSignature);

  /// The highest wire version the handshake reports now.
  int32_t MaxWireVersion() const;
  void SetTopology(Topology topology);
  size_t OpenCursors() const;
  std::vector<bson::D> Documents(const std::string& db, const std::string& coll) const;

 private:
  // Encoded documents, shared by the cursors that serve them. A delete gives
  // its collection a new list, so an open cursor goes on serving the
  // documents it was opened on.
  using EncodedDocuments = std::shared_ptr<const std::vector<std::string>>;
  // A reply document, or one already encoded (a cursor reply).
  using Reply = std::variant<bson::D, std::string>;
  struct Cursor {
    std::string Ns;
    std::string Collection;
    EncodedDocuments Docs;
    std::vector<size_t> Order;  // positions in Docs, in the order they are served
    size_t Next = 0;            // the next entry of Order to serve
  };
  using Handler = Reply (Backend::*)(const std::string& db, const bson::D& cmd, ConnectionState& conn);

  Backend(Options options, std::string address, Authenticator auth);

  Reply isMaster(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply listDatabases(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply listCollections(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply listIndexes(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply aggregate(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply getMore(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply killCursors(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply find(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply remove(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply repairCursor(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply saslStart(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply saslContinue(const std::string& db, const bson::D& cmd, ConnectionState& conn);
  Reply authenticate(const std::string& db, const bson::D& cmd, ConnectionState& conn);

  // A cursor reply over the documents of `docs` at the positions `order`:
  // the first batch, and an open cursor when more remain.
  Reply cursorReply(const std::string& ns, const std::string& coll, EncodedDocuments docs, std::vector<size_t> order,
                    size_t firstBatch);
  // Runs the stages over the documents at the positions `order`; the error
  // reply of a stage it refuses.
  std::optional<bson::D> runPipeline(const bson::Array& pipeline, std::vector<size_t>& order);
  std::vector<size_t> sample(std::vector<size_t> order, size_t size);
  // The encoded documents of db.coll; an empty list when there is no such collection.
  EncodedDocuments storedDocuments(const std::string& db, const std::string& coll) const;
  bool offers(const std::string& mechanism) const;

  static const std::map<std::string, Handler>& handlers();

  mutable std::mutex mu_;
  Options options_;
  std::string address_;
  Authenticator auth_;
  std::mt19937_64 rng_;
  std::map<std::pair<std::string, std::string>, EncodedDocuments> encoded_;  // by (database, collection)
  std::map<int64_t, Cursor> cursors_;
  int64_t nextCursorId_;
  bool forgeSignature_ = false;  // for the command being run
};

/// The reply of a failed command.
bson::D ErrorReply(int32_t code, const std::string& message);

}  // namespace qtools::testing
