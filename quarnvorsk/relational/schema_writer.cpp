// Writing the schema file through libyaml's emitter: block style, 2-column
// indent, ASCII output, lines folded past column 80, and for every text the
// quoting style that makes it read back as the same text.
#include <yaml.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/utf8/utf8.h"
#include "quarnvorsk/relational/plain_scalar.h"
#include "quarnvorsk/relational/schema_file.h"

namespace qtools::relational {

namespace {

// The characters a schema file can carry: tab, LF, CR, printable ASCII,
// U+0085 and U+00A0 to U+FFFD without the surrogates.
bool isWritable(int32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD);
}

Status checkWritable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t cp = 0;
    const size_t length = utf8::Decode(text, i, cp);
    if (length == 0) return Errorf("cannot write %q to the schema file: it is not valid UTF-8", text);
    i += length;
    if (!isWritable(cp)) {
      return Errorf("cannot write %q to the schema file: it holds the character %s", text,
                    format::Sprintf(cp <= 0xFFFF ? "U+%04X" : "U+%X", cp));
    }
  }
  return {};
}

bool hasTabCrOrNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || c == '\r' || static_cast<unsigned char>(c) >= 0x80; });
}

// Whether a text that reads as a text when plain still cannot stand plain.
bool needsSingleQuotes(std::string_view t) {
  static constexpr std::string_view kIndicators = "!\"#%&'*,>@[]`{}|";
  if (kIndicators.find(t.front()) != std::string_view::npos) return true;
  if ((t.front() == '-' || t.front() == '?' || t.front() == ':') && (t.size() == 1 || t[1] == ' ')) return true;
  if (t.starts_with("---") || t.starts_with("...")) return true;
  if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return true;
  return t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos;
}

// A literal block keeps a multi-line value exactly unless a space ends a line.
bool literalKeepsText(std::string_view t) {
  return t.back() != ' ' && t.find(" \n") == std::string_view::npos;
}

// The style in which a text is written (keys never as a literal block).
yaml_scalar_style_t styleFor(std::string_view text, bool isKey) {
  if (text.empty() || hasTabCrOrNonAscii(text) || ClassifyPlain(text) != PlainKind::Text) {
    return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  }
  if (text.find('\n') != std::string_view::npos) {
    return !isKey && literalKeepsText(text) ? YAML_LITERAL_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  }
  return needsSingleQuotes(text) ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE;
}

// After a literal block that keeps its trailing line breaks, the emitter
// closes the stream with a document end marker. The file has none: the block
// runs to the end of the text and keeps its breaks all the same.
constexpr std::string_view kDocumentEnd = "\n...\n";

//! The emitter, handing its text to a writer as it comes; every step reports
//! libyaml's failure, or the writer's.
class emitter {
 public:
  explicit emitter(const TextWriter& write) : write_(write) {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, &emitter::append, this);
    yaml_emitter_set_unicode(&e_, 0);
    yaml_emitter_set_indent(&e_, 2);
    yaml_emitter_set_width(&e_, 80);
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~emitter() { yaml_emitter_delete(&e_); }
  emitter(const emitter&) = delete;
  emitter& operator=(const emitter&) = delete;

  Status begin() {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (Status s = emit(ev); !s.ok()) return s;
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    return emit(ev);
  }

  Status end() {
    yaml_event_t ev;
    yaml_document_end_event_initialize(&ev, 1);
    if (Status s = emit(ev); !s.ok()) return s;
    yaml_stream_end_event_initialize(&ev);
    if (Status s = emit(ev); !s.ok()) return s;
    if (!yaml_emitter_flush(&e_)) return failure();
    if (held_ == kDocumentEnd) held_.resize(1);
    return write_(held_);
  }

  Status text(std::string_view t, bool isKey) {
    if (Status s = checkWritable(t); !s.ok()) return s;
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, bytes(t), static_cast<int>(t.size()), 1, 1,
                                      styleFor(t, isKey))) {
      return Errorf("cannot write %q to the schema file", t);
    }
    return emit(ev);
  }

  // A plain null, which reads back as null.
  Status null() {
    static constexpr std::string_view kNull = "null";
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, bytes(kNull), static_cast<int>(kNull.size()), 1, 0,
                                      YAML_PLAIN_SCALAR_STYLE)) {
      return Errorf("cannot write null to the schema file");
    }
    return emit(ev);
  }

  Status key(std::string_view k) { return text(k, true); }
  Status value(std::string_view v) { return text(v, false); }

  Status beginMapping() {
    yaml_event_t ev;
    yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    return emit(ev);
  }
  Status endMapping() {
    yaml_event_t ev;
    yaml_mapping_end_event_initialize(&ev);
    return emit(ev);
  }
  // An empty list comes out as "[]" on its key's line.
  Status beginSequence() {
    yaml_event_t ev;
    yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    return emit(ev);
  }
  Status endSequence() {
    yaml_event_t ev;
    yaml_sequence_end_event_initialize(&ev);
    return emit(ev);
  }

 private:
  // Passes the text on but for its last bytes, which may turn out to be the
  // document end marker that end() leaves out.
  static int append(void* data, unsigned char* buffer, size_t size) {
    auto& self = *static_cast<emitter*>(data);
    self.held_.append(reinterpret_cast<const char*>(buffer), size);
    if (self.held_.size() <= kDocumentEnd.size()) return 1;
    const size_t ready = self.held_.size() - kDocumentEnd.size();
    if (Status s = self.write_(std::string_view(self.held_).substr(0, ready)); !s.ok()) {
      self.writeError_ = s.error();
      return 0;
    }
    self.held_.erase(0, ready);
    return 1;
  }
  static yaml_char_t* bytes(std::string_view t) {
    return reinterpret_cast<yaml_char_t*>(const_cast<char*>(t.data()));
  }
  Status emit(yaml_event_t& ev) {
    // The emitter takes the event over, on failure too.
    if (!yaml_emitter_emit(&e_, &ev)) return failure();
    return {};
  }
  Error failure() const {
    if (writeError_) return *writeError_;
    return Errorf("cannot write the schema file: %s", e_.problem != nullptr ? e_.problem : "emitter error");
  }

  yaml_emitter_t e_;
  const TextWriter& write_;
  std::string held_;  // text not yet passed on
  std::optional<Error> writeError_;
};

Status writeValue(emitter& em, const bson::Value& v);

// A stage map's entries, keys in ascending byte order.
Status writeDocument(emitter& em, const bson::D& doc) {
  std::vector<const bson::DocElem*> entries;
  for (const auto& e : doc) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(), [](auto a, auto b) { return a->Name < b->Name; });
  if (Status s = em.beginMapping(); !s.ok()) return s;
  for (const auto* e : entries) {
    if (Status s = em.key(e->Name); !s.ok()) return s;
    if (Status s = writeValue(em, e->Val); !s.ok()) return s;
  }
  return em.endMapping();
}

// A map nested in a stage as read back from a file: text keys only.
Status writeMap(emitter& em, const bson::Map& map) {
  bson::D doc;
  for (const auto& [k, v] : map) {
    if (!k.is<std::string>()) return Errorf("cannot write a pipeline map key of type %s", bson::TypeName(k));
    doc.push_back({k.as<std::string>(), v});
  }
  return writeDocument(em, doc);
}

// A stage value: a text, or again a map.
Status writeValue(emitter& em, const bson::Value& v) {
  switch (v.kind()) {
    case bson::Kind::String: return em.value(v.as<std::string>());
    case bson::Kind::Document: return writeDocument(em, v.as<bson::D>());
    case bson::Kind::Map: return writeMap(em, v.as<bson::Map>());
    default: return Errorf("cannot write a pipeline value of type %s", bson::TypeName(v));
  }
}

// A stage: its map, or null for a null stage read from a file.
Status writeStage(emitter& em, const Stage& stage) {
  if (!stage) return em.null();
  return writeDocument(em, *stage);
}

Status writeColumn(emitter& em, const Column& c) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"Name", &c.Name}, {"QuarnType", &c.QuarnType}, {"SqlName", &c.SqlName}, {"SqlType", &c.SqlType}};
  if (Status s = em.beginMapping(); !s.ok()) return s;
  for (const auto& [k, v] : fields) {
    if (Status s = em.key(k); !s.ok()) return s;
    if (Status s = em.value(*v); !s.ok()) return s;
  }
  return em.endMapping();
}

// "key:" and a list whose items `item` writes.
template <typename List, typename Item>
Status writeList(emitter& em, const char* key, const List& list, Item item) {
  if (Status s = em.key(key); !s.ok()) return s;
  if (Status s = em.beginSequence(); !s.ok()) return s;
  for (const auto& entry : list) {
    if (Status s = item(em, entry); !s.ok()) return s;
  }
  return em.endSequence();
}

Status writeTable(emitter& em, const Table& t) {
  if (Status s = em.beginMapping(); !s.ok()) return s;
  if (Status s = em.key("table"); !s.ok()) return s;
  if (Status s = em.value(t.Name); !s.ok()) return s;
  if (Status s = em.key("collection"); !s.ok()) return s;
  if (Status s = em.value(t.CollectionName); !s.ok()) return s;
  if (Status s = writeList(em, "pipeline", t.Pipeline, writeStage); !s.ok()) return s;
  if (Status s = writeList(em, "columns", t.Columns, writeColumn); !s.ok()) return s;
  return em.endMapping();
}

Status writeDatabase(emitter& em, const Database& db) {
  if (Status s = em.beginMapping(); !s.ok()) return s;
  if (Status s = em.key("db"); !s.ok()) return s;
  if (Status s = em.value(db.Name); !s.ok()) return s;
  auto table = [](emitter& e, const std::unique_ptr<Table>& t) { return writeTable(e, *t); };
  if (Status s = writeList(em, "tables", db.Tables, table); !s.ok()) return s;
  return em.endMapping();
}

}  // namespace

Status WriteSchemaFile(const quarnvorsk::Schema& schema, const TextWriter& write) {
  emitter em(write);
  if (Status s = em.begin(); !s.ok()) return s;
  if (Status s = em.beginMapping(); !s.ok()) return s;
  if (Status s = writeList(em, "schema", schema.Databases, writeDatabase); !s.ok()) return s;
  if (Status s = em.endMapping(); !s.ok()) return s;
  return em.end();
}

Result<std::string> WriteSchemaFile(const quarnvorsk::Schema& schema) {
  std::string text;
  const TextWriter append = [&](std::string_view piece) -> Status {
    text.append(piece);
    return {};
  };
  if (Status s = WriteSchemaFile(schema, append); !s.ok()) return s.error();
  return text;
}

}  // namespace qtools::relational
