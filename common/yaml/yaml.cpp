// The YAML reading layer (see yaml.h): libyaml's event parser drives one
// builder that turns the events of a document into nodes. An anchor counts
// once its node is complete, so an alias can never stand inside its own
// anchor's node and every document is free of cycles.
#include "common/yaml/yaml.h"

#include <yaml.h>

#include <unordered_map>
#include <utility>

#include "common/base64/base64.h"

namespace qtools::yaml {

namespace {

Mark markOf(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string textOf(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

Error lineError(size_t line, std::string_view what) { return Errorf("line %d: %s", line, what); }

Error tooDeep(const Node& n, size_t maxDepth) {
  return ErrorAt(n, format::Sprintf("nesting deeper than %d levels", maxDepth));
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
  bool ended = false;  // the end of the stream has been read
  Mark end;            // where the stream ends

  explicit Parser(std::string_view text) {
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
    return ErrorAt(markOf(p.problem_mark), problem);
  }
};

Reader::Reader(std::string_view text, const Limits& limits)
    : parser_(std::make_unique<Parser>(text)), limits_(limits) {}

Reader::~Reader() = default;

Result<Document> Reader::Next() {
  Document doc(limits_);
  if (parser_->ended) {
    doc.start_ = parser_->end;
    return doc;
  }
  //! A collection being read, with its anchor and a mapping's key that awaits its value.
  struct Open {
    Node* node;
    std::string anchor;
    const Node* key = nullptr;
  };
  std::vector<Open> open;
  std::unordered_map<std::string, const Node*> anchors;
  auto attach = [&](const Node* n) {
    if (open.empty()) {
      doc.root_ = n;
      return;
    }
    Open& parent = open.back();
    if (parent.node->kind_ == Node::Kind::Sequence) {
      parent.node->items_.push_back(n);
    } else if (parent.key == nullptr) {
      parent.key = n;
    } else {
      parent.node->entries_.push_back({parent.key, n});
      parent.key = nullptr;
    }
  };
  auto add = [&](Node::Kind kind, const yaml_char_t* tag, const yaml_mark_t& start) -> Node& {
    Node& n = doc.nodes_.emplace_back();
    n.kind_ = kind;
    n.tag_ = textOf(tag);
    n.start_ = markOf(start);
    return n;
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
        Node& n = add(Node::Kind::Scalar, ev.data.scalar.tag, ev.start_mark);
        n.text_.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n.plain_ = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        attach(&n);
        if (ev.data.scalar.anchor != nullptr) anchors[textOf(ev.data.scalar.anchor)] = &n;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
        Node& n = add(sequence ? Node::Kind::Sequence : Node::Kind::Mapping,
                      sequence ? ev.data.sequence_start.tag : ev.data.mapping_start.tag, ev.start_mark);
        if (open.size() >= limits_.MaxDepth) return tooDeep(n, limits_.MaxDepth);
        attach(&n);
        open.push_back({&n, textOf(sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.back().anchor.empty()) anchors[open.back().anchor] = open.back().node;
        open.pop_back();
        break;
      default:
        break;
    }
  }
}

Walk::Walk(const Document& doc)
    : visitsLeft_(doc.Size() + doc.limits_.MaxAliasVisits),
      maxAliasVisits_(doc.limits_.MaxAliasVisits),
      maxDepth_(doc.limits_.MaxDepth) {}

Status Walk::Enter(const Node& n, size_t depth) {
  if (visitsLeft_ == 0) {
    return ErrorAt(n, format::Sprintf("aliases expand the document past %d nodes", maxAliasVisits_));
  }
  --visitsLeft_;
  if (n.kind() != Node::Kind::Scalar && depth >= maxDepth_) return tooDeep(n, maxDepth_);
  return {};
}

Result<std::string> DecodeBinary(std::string_view text) { return base64::Decode(text, " \t\r\n"); }

}  // namespace qtools::yaml
