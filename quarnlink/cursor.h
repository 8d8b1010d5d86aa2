// Server cursors, behind Iter (quarnlink.h): the batches of a command's
// results read in place in the replies that hold them, the next batch asked
// for (getMore) on the cursor's own server, ahead of need when the session
// prefetches, the kill of a cursor closed early, and listings read to
// their end within bounds. The session handles (quarnlink.cpp) run the
// command that opens a cursor and hand its reply here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "quarnlink/bson.h"
#include "quarnlink/cluster.h"
#include "quarnlink/conn.h"
#include "quarnlink/socket.h"

namespace quarnlink::detail {

//! Where a cursor lives and how it reads: the deployment and the server that
//! answered the command opening it, and the settings of the session it ran for.
struct CursorContext {
  std::shared_ptr<Cluster> Clust;
  std::shared_ptr<SocketsInUse> InUse;  // the session's: its sockets hold the cursor's too
  ServerAddr Server;
  std::chrono::nanoseconds SocketTimeout{0};
  double Prefetch = 0;
  bool SecondaryOk = false;
};

//! One batch of a cursor's results, read in place in the reply that holds
//! it; the reply's storage is reused for later replies.
struct Batch {
  std::string Reply;
  bson::DocView::iterator Next, End;  // the results not yet taken
  size_t Left = 0;                    // how many those are
  size_t Size = 0;                    // how many the batch held
};

//! An open cursor: the batch being read, the one fetched ahead of it, and
//! the request for a further one that may be on its way.
struct CursorState {
  /// A cursor about to be opened on `db` about `coll`.
  CursorState(std::string db, std::string coll) : Db(std::move(db)), Coll(std::move(coll)) {}
  /// Closes a socket whose getMore is still on its way, which can serve no
  /// one else, once the session no longer holds it.
  ~CursorState();
  CursorState(const CursorState&) = delete;
  CursorState& operator=(const CursorState&) = delete;

  CursorContext Ctx;
  std::string Db;
  std::string Coll;
  int64_t Id = 0;
  Batch Current;
  Batch Ahead;
  bool HasAhead = false;
  bool AskAhead = false;             // ask for each next batch as soon as one is current
  std::unique_ptr<Socket> InFlight;  // holds a getMore sent and not yet answered
  int32_t InFlightId = 0;
  int32_t Code = 0;                  // the server's code of a refused command
  std::optional<qtools::Error> Err;
  size_t BytesRead = 0;              // of every reply read for the cursor
};

//! How far a listing may run before it is given up: the entries and the
//! bytes of replies that it may bring (see kMaxListingBytes).
struct ListingBound {
  std::string Listing;  // names the listing in the error: "listCollections", "listIndexes of db.coll"
  std::string Entries;  // what it lists: "collections", "indexes"
  size_t MaxEntries = 0;
  size_t MaxBytes = kMaxListingBytes;
};

/// Takes up the reply of the command that opened `c`, read into c.Current's
/// storage: the cursor's id and first batch, kept where they lie, or the
/// refusal with the server's code `code`. `ctx` is where the command ran.
void StartCursor(CursorState& c, const qtools::Result<bson::DocView>& reply, int32_t code, CursorContext ctx);

/// Hands every result of a listing's cursor `c` to `take`, read in place,
/// until the listing ends. Fails with the cursor's error, with the first
/// error of `take`, or once the listing goes past `bound` ("<Listing>
/// returned more than N <Entries>" or "... more than N bytes"); a cursor
/// left open then is killed first.
qtools::Status ForEachListed(std::unique_ptr<CursorState> c, const ListingBound& bound,
                             const std::function<qtools::Status(const bson::DocView&)>& take);

}  // namespace quarnlink::detail
