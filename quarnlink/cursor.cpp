// The cursor machinery (see cursor.h). A batch is read in place in its
// reply's storage, so taking a result copies nothing; the cursor keeps two
// such batches, the current one and one fetched ahead, and at most one
// getMore on its way, on a socket it holds until the reply is read. Its
// sockets are held in the session's SocketsInUse, so an interrupt reaches
// a getMore waiting for its reply.
#include "quarnlink/cursor.h"

#include <utility>

#include "common/bson/view.h"
#include "quarnlink/quarnlink.h"
#include "quarnlink/replies.h"

namespace quarnlink {

using bson::D;
using bson::Value;
using qtools::Error;
using qtools::Errorf;
using qtools::Result;
using qtools::Status;

namespace {

using detail::Batch;
using detail::CursorState;

// Reads the batch list of a cursor reply into `into`.
Status takeBatch(const std::optional<bson::ElementView>& list, Batch& into) {
  if (!list || list->kind() != bson::Kind::Array) {
    return Errorf("invalid cursor reply: the batch is missing or not a list");
  }
  const bson::DocView items = list->Document();
  size_t count = 0;
  for (const auto& item : items) {
    if (item.kind() != bson::Kind::Document) {
      const uint8_t subtype = item.kind() == bson::Kind::Binary ? item.BinarySubtype() : 0;
      return Errorf("invalid cursor reply: the batch holds a %s", bson::KindName(item.kind(), subtype));
    }
    ++count;
  }
  into.Next = items.begin();
  into.End = items.end();
  into.Left = count;
  into.Size = count;
  return {};
}

// Reads a cursor reply ({cursor: {id, ns, firstBatch|nextBatch}}), which
// lies in `into`'s storage, into `into` and `c`; the results stay in place.
Status readCursor(const bson::DocView& reply, const char* batchField, CursorState& c, Batch& into) {
  const auto cursor = reply.Lookup("cursor");
  if (!cursor || cursor->kind() != bson::Kind::Document) return Errorf("invalid cursor reply: no cursor document");
  const bson::DocView doc = cursor->Document();
  const auto idElement = doc.Lookup("id");
  const Value idValue = idElement ? idElement->Decode() : Value();
  const auto id = detail::IntOf(idElement ? &idValue : nullptr);
  if (!id) return Errorf("invalid cursor reply: no cursor id");
  if (auto st = takeBatch(doc.Lookup(batchField), into); !st) return st;
  c.Id = *id;
  if (const auto ns = doc.Lookup("ns"); ns && ns->kind() == bson::Kind::String) {
    const std::string_view text = ns->String();
    if (const size_t dot = text.find('.'); dot != std::string_view::npos) c.Coll = std::string(text.substr(dot + 1));
  }
  return {};
}

// Sends the getMore of the cursor's next batch without waiting for it, so
// that the server prepares the batch while the current one is read.
void requestMore(CursorState& c) {
  if (c.Err || c.Id == 0 || c.InFlight || c.HasAhead) return;
  auto sock = c.Ctx.Clust->AcquireOn(c.Ctx.Server, *c.Ctx.InUse);
  if (!sock.ok()) {
    c.Err = sock.error();
    return;
  }
  const D getMore{{"getMore", Value(c.Id)}, {"collection", Value(c.Coll)}};
  auto id = (*sock)->Send(c.Db, getMore, DeadlineAfter(c.Ctx.SocketTimeout), c.Ctx.SecondaryOk);
  if (!id.ok()) {
    c.Ctx.Clust->Release(std::move(*sock), *c.Ctx.InUse);
    c.Err = id.error();
    return;
  }
  c.InFlight = std::move(*sock);
  c.InFlightId = *id;
}

// Reads the next batch into `into`, asking for it first unless that was
// done already; false when none could be read.
bool fetchMore(CursorState& c, Batch& into) {
  requestMore(c);
  if (!c.InFlight) return false;
  auto reply = c.InFlight->Receive(c.InFlightId, DeadlineAfter(c.Ctx.SocketTimeout), into.Reply);
  c.Ctx.Clust->Release(std::move(c.InFlight), *c.Ctx.InUse);
  if (reply.ok()) {
    c.BytesRead += into.Reply.size();
    auto st = readCursor(*reply, "nextBatch", c, into);
    // The driver's cursors are never tailable, so a server has no reason to
    // answer with nothing and keep the cursor: a reader would ask forever.
    if (st.ok() && into.Size == 0 && c.Id != 0) {
      st = Errorf("cursor %d on %s returned an empty batch but stayed open", c.Id, c.Ctx.Server.String());
    }
    if (st.ok()) return true;
    reply = st.error();
  }
  c.Err = reply.error();
  return false;
}

// Fetches the next batch ahead when little of the current one is left.
void prefetch(CursorState& c) {
  if (c.Ctx.Prefetch > 0 && !c.HasAhead &&
      static_cast<double>(c.Current.Left) <= c.Ctx.Prefetch * static_cast<double>(c.Current.Size)) {
    c.HasAhead = c.Id != 0 && fetchMore(c, c.Ahead);
  }
}

// Makes the next batch current: the one fetched ahead, or one read now.
bool advance(CursorState& c) {
  if (c.HasAhead) {
    std::swap(c.Current, c.Ahead);
    c.HasAhead = false;
  } else if (!fetchMore(c, c.Current)) {
    return false;
  }
  if (c.AskAhead) requestMore(c);
  return true;
}

// The next result of a cursor, read in place; false at the end or on failure.
bool nextResult(CursorState& c, bson::DocView* out) {
  while (c.Current.Left == 0) {
    if (!advance(c)) return false;
  }
  *out = c.Current.Next->Document();
  ++c.Current.Next;
  --c.Current.Left;
  prefetch(c);
  return true;
}

// Runs a command on the cursor's own server.
Result<D> onCursorServer(CursorState& c, const D& command) {
  auto sock = c.Ctx.Clust->AcquireOn(c.Ctx.Server, *c.Ctx.InUse);
  if (!sock.ok()) return sock.error();
  auto reply = (*sock)->Command(c.Db, command, DeadlineAfter(c.Ctx.SocketTimeout), c.Ctx.SecondaryOk);
  c.Ctx.Clust->Release(std::move(*sock), *c.Ctx.InUse);
  return reply;
}

// Ends the cursor's reading: a batch asked for ahead is read, so that the
// connection can serve others and the cursor's id is known, and a cursor
// still open on the server (whose next batch may have failed) is killed.
// Returns the cursor's error, else the kill's.
Status closeCursor(CursorState& c) {
  if (c.InFlight) fetchMore(c, c.Ahead);
  c.Current.Left = 0;
  c.HasAhead = false;
  std::optional<Error> killError;
  if (c.Id != 0 && c.Ctx.Clust) {
    const D kill{{"killCursors", Value(c.Coll)}, {"cursors", Value(bson::Array{Value(c.Id)})}};
    if (auto reply = onCursorServer(c, kill); !reply.ok()) killError = reply.error();
  }
  c.Id = 0;
  if (c.Err) return *c.Err;
  if (killError) return *killError;
  return {};
}

// The error of a listing that went past its bound, if it has.
std::optional<Error> pastBound(const detail::ListingBound& bound, size_t entries, size_t bytes) {
  if (entries > bound.MaxEntries) {
    return Errorf("%s returned more than %d %s", bound.Listing, bound.MaxEntries, bound.Entries);
  }
  if (bytes > bound.MaxBytes) return Errorf("%s returned more than %d bytes", bound.Listing, bound.MaxBytes);
  return std::nullopt;
}

}  // namespace

namespace detail {

CursorState::~CursorState() {
  if (InFlight) Ctx.InUse->Drop(*InFlight);
}

void StartCursor(CursorState& c, const Result<bson::DocView>& reply, int32_t code, CursorContext ctx) {
  c.Code = code;
  if (!reply.ok()) {
    c.Err = reply.error();
    return;
  }
  c.Ctx = std::move(ctx);
  c.BytesRead = c.Current.Reply.size();
  if (auto st = readCursor(*reply, "firstBatch", c, c.Current); !st) c.Err = st.error();
}

Status ForEachListed(std::unique_ptr<CursorState> c, const ListingBound& bound,
                     const std::function<Status(const bson::DocView&)>& take) {
  size_t entries = 0;
  for (bson::DocView doc; nextResult(*c, &doc);) {
    std::optional<Error> refusal = pastBound(bound, ++entries, c->BytesRead);
    if (!refusal) {
      if (auto st = take(doc); !st) refusal = st.error();
    }
    if (refusal) {
      (void)closeCursor(*c);  // the refusal says more than the kill's outcome
      return *refusal;
    }
  }
  if (c->Err) return *c->Err;
  return {};
}

}  // namespace detail

// ---- Iter ----

Iter::Iter(std::unique_ptr<CursorState> state) : state_(std::move(state)) {}
Iter::Iter(Iter&&) noexcept = default;
Iter& Iter::operator=(Iter&&) noexcept = default;
Iter::~Iter() = default;

bool Iter::Next(D* out) {
  bson::DocView doc;
  if (!nextResult(*state_, &doc)) return false;
  *out = doc.Decode();
  return true;
}

bool Iter::NextView(bson::DocView* out) {
  CursorState& c = *state_;
  if (!c.AskAhead) {
    c.AskAhead = true;
    requestMore(c);
  }
  return nextResult(c, out);
}

Status Iter::Err() const {
  if (state_->Err) return *state_->Err;
  return {};
}

Status Iter::Close() { return closeCursor(*state_); }

}  // namespace quarnlink
