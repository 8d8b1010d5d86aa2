// The YAML reading layer (see yaml.h): libyaml's event parser drives one
// builder that turns the events of a document into nodes. An anchor counts
// once its node is complete, so an alias can never stand inside its own
// anchor's node and every document is free of cycles.
#include "common/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "common/base64/base64.h"

namespace qtools::yaml {

namespace {

Mark markOf(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string textOf(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

Error lineError(size_t line, std::string_view what) { return Errorf("line %d: %s", line, what); }

// " in SOURCE" after a message about a bound, so that it names the file.
std::string in(const std::string& source) { return source.empty() ? "" : " in " + source; }

Error tooDeep(const Node& n, size_t maxDepth, const std::string& source) {
  return ErrorAt(n, format::Sprintf("nesting deeper than %d levels%s", maxDepth, in(source)));
}

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the line break at text[i], or 0 when none starts there:
// LF, CR LF, CR, and the breaks that YAML 1.1 also counts (NEL, LS, PS).
size_t breakLength(std::string_view text, size_t i) {
  const std::string_view rest = text.substr(i);
  if (rest.starts_with("\r\n")) return 2;
  if (rest[0] == '\n' || rest[0] == '\r') return 1;
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// The place of byte `offset` of a UTF-8 text, counted as the parser counts
// its marks: lines by their breaks, columns by characters, a leading
// byte-order mark not counted.
Mark markAtOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Mark at{1, 1};
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < offset) {
    if (const size_t n = breakLength(text, i); n > 0) {
      ++at.Line;
      at.Column = 1;
      i += n;
      continue;
    }
    if (!isContinuationByte(static_cast<unsigned char>(text[i]))) ++at.Column;
    ++i;
  }
  return at;
}

//! An event deleted at the end of its scope.
struct Event {
  yaml_event_t ev{};
  ~Event() { yaml_event_delete(&ev); }
};

}  // namespace

std::string FormatValue(const Mark& at) { return format::Sprintf("line %d, column %d", at.Line, at.Column); }

Error ErrorAt(const Mark& at, std::string_view what) { return Errorf("%v: %s", at, what); }

Error ErrorAt(const Node& n, std::string_view what) { return lineError(n.Start().Line, what); }

const std::string& Node::Tag() const {
  static const std::string none;
  return tag_ != nullptr ? *tag_ : none;
}

const char* Node::KindName() const {
  switch (kind_) {
    case Kind::Scalar: return "scalar";
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "mapping";
  }
  return "node";
}

//! libyaml's parser over the text, released with the reader.
struct Reader::Parser {
  yaml_parser_t p;
  std::string_view text;
  bool ended = false;  // the end of the stream has been read
  Mark end;            // where the stream ends

  explicit Parser(std::string_view input) : text(input) {
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  /// The next event, or the parser's problem where it found it.
  Status next(yaml_event_t& ev) {
    if (yaml_parser_parse(&p, &ev)) return {};
    std::string problem = p.problem != nullptr ? p.problem : "invalid YAML";
    if (p.context != nullptr) problem += format::Sprintf(" %s", p.context);
    // The decoder of the input (a byte that is not UTF-8, a control
    // character) knows only the byte offset of the fault, not its mark.
    const Mark at = p.error == YAML_READER_ERROR ? markAtOffset(text, p.problem_offset) : markOf(p.problem_mark);
    return ErrorAt(at, problem);
  }
};

const void* Document::store(const void* from, size_t bytes, size_t align) {
  // Blocks of this size hold many small texts and lists; a larger one gets
  // a block of its own.
  constexpr size_t kBlockBytes = size_t{64} << 10;
  if (bytes == 0) return nullptr;
  size_t offset = (blockUsed_ + align - 1) / align * align;
  if (blocks_.empty() || offset + bytes > blockSize_) {
    blockSize_ = std::max(kBlockBytes, bytes);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(blockSize_));
    offset = 0;
  }
  std::byte* at = blocks_.back().get() + offset;
  std::memcpy(at, from, bytes);
  blockUsed_ = offset + bytes;
  return at;
}

Reader::Reader(std::string_view text, const Limits& limits, std::string source)
    : parser_(std::make_unique<Parser>(text)), limits_(limits), source_(std::move(source)) {}

Reader::~Reader() = default;

Result<Document> Reader::Next() {
  Document doc(limits_, source_);
  if (parser_->ended) {
    doc.start_ = parser_->end;
    return doc;
  }
  // Node sizes and places are kept in 32 bits.
  if (parser_->text.size() > std::numeric_limits<uint32_t>::max()) {
    return ErrorAt(Mark{1, 1}, "the text is larger than 4 GiB");
  }
  //! A collection being read: its anchor, a mapping's key that awaits its
  //! value, and where its items or entries begin among those pending.
  struct Open {
    Node* node;
    std::string anchor;
    size_t first;
    const Node* key = nullptr;
  };
  std::vector<Open> open;
  // The items and entries of the open collections, innermost last; each
  // collection's are moved to the document's storage when it is complete.
  std::vector<const Node*> items;
  std::vector<Node::Entry> entries;
  std::unordered_map<std::string, const Node*> anchors;
  auto attach = [&](const Node* n) {
    if (open.empty()) {
      doc.root_ = n;
      return;
    }
    Open& parent = open.back();
    if (parent.node->kind_ == Node::Kind::Sequence) {
      items.push_back(n);
    } else if (parent.key == nullptr) {
      parent.key = n;
    } else {
      entries.push_back({parent.key, n});
      parent.key = nullptr;
    }
  };
  auto close = [&](Open& o) {
    Node& n = *o.node;
    if (n.kind_ == Node::Kind::Sequence) {
      n.size_ = static_cast<uint32_t>(items.size() - o.first);
      n.data_ = doc.store(items.data() + o.first, n.size_ * sizeof(const Node*), alignof(const Node*));
      items.resize(o.first);
    } else {
      n.size_ = static_cast<uint32_t>(entries.size() - o.first);
      n.data_ = doc.store(entries.data() + o.first, n.size_ * sizeof(Node::Entry), alignof(Node::Entry));
      entries.resize(o.first);
    }
  };
  auto add = [&](Node::Kind kind, const yaml_char_t* tag, const yaml_mark_t& start) -> Result<Node*> {
    if (doc.nodes_.size() >= limits_.MaxNodes) {
      return lineError(start.line + 1,
                       format::Sprintf("the document holds more than %d nodes%s", limits_.MaxNodes, in(source_)));
    }
    Node& n = doc.nodes_.emplace_back();
    n.kind_ = kind;
    if (tag != nullptr) n.tag_ = &*doc.tags_.insert(textOf(tag)).first;
    // A text below 4 GiB has fewer lines and columns than 32 bits count.
    n.line_ = static_cast<uint32_t>(start.line + 1);
    n.column_ = static_cast<uint32_t>(start.column + 1);
    return &n;
  };
  for (;;) {
    Event e;
    yaml_event_t& ev = e.ev;
    if (Status s = parser_->next(ev); !s.ok()) return s.error();
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        parser_->ended = true;
        parser_->end = markOf(ev.start_mark);
        doc.start_ = parser_->end;
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        doc.start_ = markOf(ev.start_mark);
        break;
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      case YAML_ALIAS_EVENT: {
        const size_t line = ev.start_mark.line + 1;
        if (!limits_.Aliases) return lineError(line, "aliases are not supported");
        auto it = anchors.find(textOf(ev.data.alias.anchor));
        if (it == anchors.end()) {
          return lineError(line, format::Sprintf("unknown anchor %q referenced", textOf(ev.data.alias.anchor)));
        }
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto added = add(Node::Kind::Scalar, ev.data.scalar.tag, ev.start_mark);
        if (!added.ok()) return added.error();
        Node& n = **added;
        // Escapes can make a text longer than it is written.
        if (ev.data.scalar.length > std::numeric_limits<uint32_t>::max()) {
          return ErrorAt(n, "a scalar longer than 4 GiB");
        }
        n.size_ = static_cast<uint32_t>(ev.data.scalar.length);
        n.data_ = doc.store(ev.data.scalar.value, n.size_, 1);
        doc.textBytes_ += n.size_;
        n.plain_ = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        attach(&n);
        if (ev.data.scalar.anchor != nullptr) anchors[textOf(ev.data.scalar.anchor)] = &n;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
        auto added = add(sequence ? Node::Kind::Sequence : Node::Kind::Mapping,
                         sequence ? ev.data.sequence_start.tag : ev.data.mapping_start.tag, ev.start_mark);
        if (!added.ok()) return added.error();
        Node& n = **added;
        if (open.size() >= limits_.MaxDepth) return tooDeep(n, limits_.MaxDepth, source_);
        attach(&n);
        open.push_back({&n, textOf(sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor),
                        sequence ? items.size() : entries.size()});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close(open.back());
        if (!open.back().anchor.empty()) anchors[open.back().anchor] = open.back().node;
        open.pop_back();
        break;
      default:
        break;
    }
  }
}

Walk::Walk(const Document& doc)
    : doc_(doc),
      visitsLeft_(doc.Size() + doc.limits_.MaxAliasVisits),
      bytesLeft_(doc.textBytes_ + doc.limits_.MaxAliasBytes) {}

Status Walk::Enter(const Node& n, size_t depth) {
  const Limits& limits = doc_.limits_;
  if (visitsLeft_ == 0) {
    return ErrorAt(n, format::Sprintf("aliases expand the document past %d nodes%s", limits.MaxAliasVisits,
                                      in(doc_.source_)));
  }
  --visitsLeft_;
  if (n.Text().size() > bytesLeft_) {
    return ErrorAt(n, format::Sprintf("aliases expand the document past %d bytes of text%s", limits.MaxAliasBytes,
                                      in(doc_.source_)));
  }
  bytesLeft_ -= n.Text().size();
  if (n.kind() != Node::Kind::Scalar && depth >= limits.MaxDepth) return tooDeep(n, limits.MaxDepth, doc_.source_);
  return {};
}

Result<std::string> DecodeBinary(std::string_view text) { return base64::Decode(text, " \t\r\n"); }

}  // namespace qtools::yaml
