// The Quarnbase client driver: dial a deployment, then work through sessions
// and their database, collection, aggregation, query and cursor handles.
//
//   quarnlink::DialInfo info;
//   info.Addrs = {"localhost:27017"};
//   info.Timeout = std::chrono::seconds(3);
//   auto session = quarnlink::DialWithInfo(info);
//   auto iter = session->DB("test").C("people").Pipe(pipeline).AllowDiskUse().Iter();
//   for (bson::D doc; iter.Next(&doc);) ...     (or NextView, read in place)
//   if (auto st = iter.Err(); !st) ...
//
// A session copy shares the connections of the session it was copied from and
// has its own read mode, socket time-out and settings. Every read and write of
// a session is bounded by its socket time-out. Errors are values; a command
// that the server refuses gives the server's own message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "quarnlink/bson.h"
#include "quarnlink/conn.h"

namespace quarnlink {

namespace detail {
class Cluster;
struct SessionState;
struct CursorState;
}  // namespace detail

//! A custom way of opening a connection to a server (a TLS dialer, say).
using DialServerFunc = std::function<qtools::Result<std::unique_ptr<Conn>>(const ServerAddr&)>;

//! Told, on the dialing thread and once per address, why a server could not
//! be reached, when a search for a usable server ends with none reached.
using UnreachableFunc = std::function<void(const ServerAddr& addr, const qtools::Error& reason)>;

//! What DialWithInfo needs to reach and log in to a deployment.
struct DialInfo {
  std::vector<std::string> Addrs;         // seed addresses, "host" or "host:port" (port 27017 when absent)
  std::chrono::nanoseconds Timeout{0};    // wait for a usable server; also the socket time-out; 0: no limit
  bool Direct = false;                    // talk to the seeds only, discover no other members
  std::string ReplicaSetName;             // use only members of this set
  std::string Username;                   // log in when not empty
  std::string Password;                   // never shown in an error
  std::string Source;                     // authentication database; see DialWithInfo
  std::string Mechanism;                  // empty: SCRAM-SHA-256 when the server offers it, else SCRAM-SHA-1
  std::string Service;                    // GSSAPI service name; empty: "quarnbase"
  std::string ServiceHost;                // GSSAPI service host; empty: the server's host
  DialServerFunc DialServer;              // opens connections; plain TCP when empty
  UnreachableFunc OnUnreachable;          // told why each server failed before "no reachable servers"
};

//! Which servers a session reads from.
enum class Mode { Primary, PrimaryPreferred, Secondary, SecondaryPreferred, Nearest };

//! How much a listing (CollectionNames, Indexes) may bring before it fails:
//! a server that went on answering getMore with new entries would otherwise
//! have the client keep them until memory runs out. The entry counts are far
//! beyond any real database; the bytes, of every reply of the listing, bound
//! entries of any size. A listing keeps a string or two per entry and the
//! names' text: some tens of MB at the entry bounds, about the replies'
//! bytes at the byte bound; with the reply being read (at most 48 MB, two
//! when the next is fetched ahead) it stays well under 300 MB.
inline constexpr size_t kMaxListedCollections = 1000000;
inline constexpr size_t kMaxListedIndexes = 100000;
inline constexpr size_t kMaxListingBytes = 64 * 1024 * 1024;

//! One index of a collection: its name and its key as strings ("a", "-b", "$2d:loc").
struct Index {
  std::string Name;
  std::vector<std::string> Key;
};

class Database;
class Collection;
class Pipe;
class Query;
class Iter;

//! A handle on a deployment with its own settings; copies share connections.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  /// A new session on the same connections with the same settings.
  Session Copy() const;
  /// Ends this session; copies and handles made from others keep working.
  void Close();
  /// Ends the waits of this session's operations from another thread: the
  /// connections they use are shut down, so a read blocked on one fails at
  /// once, and every later operation, its cursors' included, fails with
  /// "the session was interrupted". Copies are not affected.
  void Interrupt();

  /// Sets the read mode; with `refresh` the session forgets the server it
  /// used and picks one anew for the mode.
  void SetMode(quarnlink::Mode mode, bool refresh);
  quarnlink::Mode GetMode() const;
  /// Bounds every read and write of later operations; zero means no limit.
  void SetSocketTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds GetSocketTimeout() const;
  /// Whether writes that support it bypass the server's document validation.
  void SetBypassValidation(bool bypass);
  /// How early a cursor fetches its next batch: when no more than this
  /// share of the current batch is left (1.0: as soon as a result is taken).
  void SetPrefetch(double ratio);
  /// Restricts replica-set members to those whose tags hold all pairs of
  /// one of the tag sets; an empty list lifts the restriction.
  void SelectServers(std::vector<bson::D> tagSets);

  /// A handle on the database `name` ("test" when empty).
  Database DB(const std::string& name) const;
  /// Runs a command on the admin database: a document, or a name meaning {name: 1}.
  qtools::Status Run(const bson::Value& command, bson::D* result);
  /// The names of the server's databases, sorted byte-wise.
  qtools::Result<std::vector<std::string>> DatabaseNames();

 private:
  friend qtools::Result<Session> DialWithInfo(const DialInfo& info);
  friend class Database;
  explicit Session(std::shared_ptr<detail::SessionState> state);
  std::shared_ptr<detail::SessionState> state_;
};

/// Reaches the deployment and logs in. Waits at most info.Timeout for a
/// usable server (for the primary read mode: a standalone, a primary or a
/// router), then fails with "no reachable servers". Authenticates when a
/// user name is given, and with GSSAPI also without one (as the principal of
/// the process's Kerberos ticket; with a password, the user's ticket is got
/// from the KDC instead), against Source, or "$external" for GSSAPI, PLAIN
/// and QUARNBASE-X509 and "admin" otherwise when Source is empty. The
/// session reads from the primary and has info.Timeout as its socket
/// time-out.
qtools::Result<Session> DialWithInfo(const DialInfo& info);

//! A database of a session.
class Database {
 public:
  /// The database name.
  const std::string& Name() const { return name_; }
  /// A handle on the collection `name` of this database.
  Collection C(const std::string& name) const;
  /// Every collection name of the database, system collections included,
  /// sorted byte-wise; fails past kMaxListedCollections or kMaxListingBytes.
  qtools::Result<std::vector<std::string>> CollectionNames() const;
  /// Runs a command on this database: a document, or a name meaning {name: 1}.
  qtools::Status Run(const bson::Value& command, bson::D* result) const;

 private:
  friend class Session;
  friend class Collection;
  friend class Pipe;
  friend class Query;
  Database(std::shared_ptr<detail::SessionState> state, std::string name);
  std::shared_ptr<detail::SessionState> state_;
  std::string name_;
};

//! A collection of a database.
class Collection {
 public:
  /// The short name.
  const std::string& Name() const { return name_; }
  /// "<database>.<name>".
  const std::string& FullName() const { return fullName_; }
  /// The database handle.
  const Database& DB() const { return db_; }

  /// An aggregation over this collection; runs when its Iter is made.
  quarnlink::Pipe Pipe(bson::Array pipeline) const;
  /// The collection's indexes sorted by name; none for a missing
  /// collection; fails past kMaxListedIndexes or kMaxListingBytes.
  qtools::Result<std::vector<Index>> Indexes() const;
  /// Deletes every document that matches `selector`; returns how many.
  qtools::Result<int64_t> RemoveAll(const bson::D& selector) const;
  /// A cursor over the collection's documents through the server's repair scan.
  quarnlink::Iter Repair() const;
  /// A query for documents that match `filter`.
  quarnlink::Query Find(bson::D filter) const;

 private:
  friend class Database;
  Collection(Database db, std::string name);
  Database db_;
  std::string name_;
  std::string fullName_;
};

//! An aggregation pipeline, to be run by Iter.
class Pipe {
 public:
  /// Lets the server use disk for the pipeline's stages.
  Pipe& AllowDiskUse();
  /// Runs the aggregation; a failure is held by the cursor (Iter::Err).
  quarnlink::Iter Iter() const;

 private:
  friend class Collection;
  Pipe(Collection coll, bson::Array pipeline);
  Collection coll_;
  bson::Array pipeline_;
  bool allowDiskUse_ = false;
};

//! A query for one document.
class Query {
 public:
  /// Orders by the keys in turn: "field" ascending, "-field" descending.
  Query& Sort(std::vector<std::string> keys);
  /// Skips the first `n` matches; the server refuses a negative `n`.
  Query& Skip(int64_t n);
  /// Reads in snapshot mode.
  Query& Snapshot();
  /// Reads in oplog-replay mode.
  Query& LogReplay();
  /// Decodes the first match into `result`; "not found" when none matches.
  qtools::Status One(bson::D* result) const;

 private:
  friend class Collection;
  Query(Collection coll, bson::D filter);
  Collection coll_;
  bson::D filter_;
  std::vector<std::string> sort_;
  int64_t skip_ = 0;
  bool snapshot_ = false;
  bool logReplay_ = false;
};

//! A server cursor: the batches of a command's results.
class Iter {
 public:
  Iter(Iter&&) noexcept;
  Iter& operator=(Iter&&) noexcept;
  ~Iter();

  /// Decodes the next result into `out`: false at the end of the results or
  /// when fetching them fails (see Err).
  bool Next(bson::D* out);
  /// Points `out` at the next result where it lies in the reply, without
  /// decoding it; the view is valid until the next call on this cursor.
  /// From the first call on, the cursor asks for each next batch as soon as
  /// one is taken up, so that the server prepares it meanwhile.
  bool NextView(bson::DocView* out);
  /// The error that ended the results, if any.
  qtools::Status Err() const;
  /// Kills the server cursor when results remain; returns Err's error or the kill's.
  qtools::Status Close();

 private:
  friend class Pipe;
  friend class Collection;
  friend class Query;
  explicit Iter(std::unique_ptr<detail::CursorState> state);
  std::unique_ptr<detail::CursorState> state_;
};

}  // namespace quarnlink
