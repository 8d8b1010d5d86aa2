// What the session command helpers of SessionProvider (declared in db.h,
// built in commands.cpp) share with their callers: the kinds of server that
// GetNodeType tells apart, and the query flags that FindOne hands to
// ApplyFlags.
#pragma once

#include <string>

#include "quarnlink/quarnlink.h"

namespace qtools::db {

//! The kind of server a session reaches.
enum class NodeType {
  Standalone,  // "standalone"
  ReplSet,     // "replset": a member of a replica set
  Quarns,      // "quarns": a query router
  Unknown,     // "unknown": the kind could not be determined; what a failed GetNodeType stands for
};

/// The kind's text: "standalone", "replset", "quarns" or "unknown"; also its "%v" form.
std::string FormatValue(NodeType kind);

//! Query flags of ApplyFlags and FindOne, a bit set; other bits are ignored.
using QueryFlags = int;
inline constexpr QueryFlags Snapshot = 1;   // the query reads in snapshot mode
inline constexpr QueryFlags LogReplay = 2;  // the query reads in oplog-replay mode
inline constexpr QueryFlags Prefetch = 4;   // the session asks for a next batch as soon as one is taken

/// Applies `flags` in the order snapshot, oplog replay, prefetch (the last
/// to `session`, prefetch ratio 1.0) and returns `query`.
quarnlink::Query& ApplyFlags(quarnlink::Query& query, quarnlink::Session& session, QueryFlags flags);

}  // namespace qtools::db
