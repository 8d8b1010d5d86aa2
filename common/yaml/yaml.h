// The one YAML reading layer that every reader of a YAML file builds on:
// libyaml's parser turns a text into documents of nodes that know where they
// start, within bounds on nesting and on what aliases repeat (nodes and bytes
// of text) that a reader chooses, so that a hostile text costs bounded memory
// and stack. Every problem it finds is reported in one form, which readers
// also use for their own: "line L, column C: ..." for a place in the text (a
// syntax error or a byte that is not UTF-8), "line L: ..." for a node, which
// is named by the line it starts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/errors/errors.h"

namespace qtools::yaml {

//! A place in the text; lines and columns count from 1.
struct Mark {
  size_t Line = 0;
  size_t Column = 0;
};

/// "line L, column C", so that "%v" of a mark names the place.
std::string FormatValue(const Mark& at);

//! One node of a document: a scalar, or a sequence or mapping of nodes. An
//! alias is not a node of its own: it stands for its anchor's node, which a
//! document may then reach more than once. A node is small (a document holds
//! one for every key and value): its text, items and entries are kept by
//! the document that holds it.
class Node {
 public:
  enum class Kind : uint8_t { Scalar, Sequence, Mapping };

  //! One entry of a mapping.
  struct Entry {
    const Node* Key;
    const Node* Value;
  };

  /// Whether the node is a scalar, a sequence or a mapping.
  Kind kind() const { return kind_; }
  /// "scalar", "sequence" or "mapping", for messages.
  const char* KindName() const;
  /// The tag as written with its handle resolved ("!!str" gives
  /// "tag:yaml.org,2002:str", "!x" stays "!x"); empty when there is none.
  const std::string& Tag() const;
  /// A scalar's text, after the parser has undone its quoting and folding;
  /// empty for a collection.
  std::string_view Text() const {
    return kind_ == Kind::Scalar ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }
  /// Whether a scalar was written plain, so that its form decides what it is.
  bool Plain() const { return plain_; }
  /// Where the node starts.
  Mark Start() const { return Mark{line_, column_}; }
  /// A sequence's items, in written order.
  std::span<const Node* const> Items() const {
    if (kind_ != Kind::Sequence) return {};
    return {static_cast<const Node* const*>(data_), size_};
  }
  /// A mapping's entries, in written order.
  std::span<const Entry> Entries() const {
    if (kind_ != Kind::Mapping) return {};
    return {static_cast<const Entry*>(data_), size_};
  }

 private:
  friend class Reader;

  const void* data_ = nullptr;         // the text, items or entries, in the document's storage
  const std::string* tag_ = nullptr;   // the document's copy of the tag; none when null
  uint32_t size_ = 0;                  // bytes of text, or items, or entries
  uint32_t line_ = 0;
  uint32_t column_ = 0;
  Kind kind_ = Kind::Scalar;
  bool plain_ = false;
};

/// "line L, column C: what": a problem at one place in the text.
Error ErrorAt(const Mark& at, std::string_view what);
/// "line L: what": a problem with the node `n`.
Error ErrorAt(const Node& n, std::string_view what);

//! The bounds that a reader sets on the documents it accepts.
struct Limits {
  /// How many nodes one document may hold, so that a text of many tiny
  /// nodes cannot cost far more memory than its size; no bound unless set.
  size_t MaxNodes = std::numeric_limits<size_t>::max();
  /// Collections inside this many others are refused, when read and when
  /// reached through aliases.
  size_t MaxDepth = 0;
  /// Whether aliases may stand for their anchors' nodes; when not, every
  /// alias is refused.
  bool Aliases = false;
  /// How many visits a walk over a document may make beyond one per node,
  /// which is what aliases let a small text ask for.
  size_t MaxAliasVisits = 0;
  /// How many bytes of scalar text a walk may visit beyond one visit per
  /// scalar: an alias of a long text repeats all of it.
  size_t MaxAliasBytes = 0;
};

//! One document of a text: its nodes, which it owns, and their limits.
class Document {
 public:
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  /// The root node; none when the text held no further document.
  const Node* Root() const { return root_; }
  /// Where the document starts, or where the text ends when there is none.
  Mark Start() const { return start_; }
  /// How many nodes the document holds; aliases add none.
  size_t Size() const { return nodes_.size(); }

 private:
  friend class Reader;
  friend class Walk;
  Document(const Limits& limits, const std::string& source) : limits_(limits), source_(source) {}

  // Copies `bytes` bytes from `from` into the document's storage, aligned
  // for `align`; what it returns stays in place as the document grows.
  const void* store(const void* from, size_t bytes, size_t align);

  std::deque<Node> nodes_;  // a deque keeps every node in place as it grows
  // The texts, items and entries of the nodes, in blocks that never move.
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t blockUsed_ = 0, blockSize_ = 0;  // of the last block
  std::unordered_set<std::string> tags_;  // each tag once; its elements never move
  size_t textBytes_ = 0;                  // the bytes of all its scalars' texts
  const Node* root_ = nullptr;
  Mark start_;
  Limits limits_;
  std::string source_;
};

//! Reads the documents of a text one after another.
class Reader {
 public:
  /// A reader of `text`, which must outlive it, within `limits`; the
  /// messages about the bounds name the text by `source` (a file's path)
  /// when one is given.
  Reader(std::string_view text, const Limits& limits, std::string source = "");
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// The next document; at the end of the text, one without a root. Fails
  /// for a syntax error, an alias without an earlier complete anchor (or any
  /// alias, when the limits allow none), and nesting or nodes past the limits.
  Result<Document> Next();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  Limits limits_;
  std::string source_;
};

//! A reader's walk over a document, bounded: every visit of a node counts,
//! so aliases that repeat their anchors' nodes cannot make a small text cost
//! a large walk, and nesting that aliases add is held to the depth limit.
class Walk {
 public:
  explicit Walk(const Document& doc);

  /// Counts a visit of `n`, which lies inside `depth` collections; fails
  /// once the walk has made all the visits or visited all the bytes of text
  /// it may, or for a collection nested past the limit.
  Status Enter(const Node& n, size_t depth);

 private:
  const Document& doc_;
  size_t visitsLeft_;
  size_t bytesLeft_;
};

/// The bytes of a binary scalar: its Base64 text, with the blanks and line
/// breaks that folding leaves passed over.
Result<std::string> DecodeBinary(std::string_view text);

}  // namespace qtools::yaml
