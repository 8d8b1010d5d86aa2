// Reading a schema file: libyaml's parser turns the first YAML document into
// a tree of nodes (an alias shares its anchor's node), which is then decoded
// into the records. Record keys match exactly, then regardless of case;
// unknown keys are skipped with their values. Pipeline stage values become
// dynamic values by YAML 1.1 resolution. Nesting depth and alias expansion are
// bounded, so a hostile file costs bounded memory and stack.
#include <openssl/evp.h>
#include <yaml.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>

#include "quarnvorsk/relational/plain_scalar.h"
#include "quarnvorsk/relational/schema_file.h"

namespace qtools::relational {

namespace bson = quarnlink::bson;

namespace {

// Collections nested deeper than this are refused.
constexpr size_t kMaxDepth = 200;
// Nodes that aliases may add to a document by repeating their anchors' nodes.
constexpr size_t kMaxAliasExpansion = 100000;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

//! One node of the document: a scalar, a sequence or a mapping.
struct node {
  enum kindType { scalar, sequence, mapping };
  kindType kind = scalar;
  std::string tag;    // as written after resolving its handle; empty when none
  std::string value;  // a scalar's text
  bool plain = false; // a scalar written plain, whose kind comes from its form
  size_t line = 0;
  std::vector<const node*> children;  // a mapping's are key, value, key, value, ...
};

const char* kindName(const node& n) {
  switch (n.kind) {
    case node::scalar: return "scalar";
    case node::sequence: return "sequence";
    case node::mapping: return "mapping";
  }
  return "node";
}

std::string at(const node& n) { return format::Sprintf("yaml: line %d: ", n.line); }

//! libyaml's parser over a text, released on every path.
class parser {
 public:
  explicit parser(std::string_view text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~parser() { yaml_parser_delete(&p_); }
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  /// The next event; the caller deletes it.
  Status next(yaml_event_t& ev) {
    if (yaml_parser_parse(&p_, &ev)) return {};
    std::string problem = p_.problem != nullptr ? p_.problem : "invalid YAML";
    if (p_.context != nullptr) problem += format::Sprintf(" %s", p_.context);
    return Errorf("yaml: line %d, column %d: %s", p_.problem_mark.line + 1, p_.problem_mark.column + 1, problem);
  }

 private:
  yaml_parser_t p_;
};

//! An event deleted at the end of its scope.
struct eventHolder {
  yaml_event_t ev{};
  ~eventHolder() { yaml_event_delete(&ev); }
};

std::string text(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

//! The first document of a text as a tree of nodes.
class document {
 public:
  /// Parses up to the end of the first document; its root.
  Result<const node*> load(std::string_view input);
  /// How many nodes the tree holds.
  size_t size() const { return nodes_.size(); }

 private:
  node& add(node::kindType kind, const yaml_char_t* tag, const yaml_mark_t& mark) {
    node& n = nodes_.emplace_back();
    n.kind = kind;
    n.tag = text(tag);
    n.line = mark.line + 1;
    return n;
  }

  std::deque<node> nodes_;
};

Result<const node*> document::load(std::string_view input) {
  parser p(input);
  const node* root = nullptr;
  std::vector<std::pair<node*, std::string>> open;  // collections with their anchors
  std::unordered_map<std::string, const node*> anchors;
  auto attach = [&](const node* n) {
    if (open.empty()) {
      root = n;
    } else {
      open.back().first->children.push_back(n);
    }
  };
  for (;;) {
    eventHolder h;
    yaml_event_t& ev = h.ev;
    if (Status s = p.next(ev); !s.ok()) return s.error();
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return Errorf("Expected document start at line %d, column %d", ev.start_mark.line + 1,
                      ev.start_mark.column + 1);
      case YAML_DOCUMENT_END_EVENT:
        return root;
      case YAML_ALIAS_EVENT: {
        // An anchor counts once its node is complete, so an alias can never
        // stand inside its own anchor's node.
        auto it = anchors.find(text(ev.data.alias.anchor));
        if (it == anchors.end()) {
          return Errorf("yaml: line %d: unknown anchor %q referenced", ev.start_mark.line + 1,
                        text(ev.data.alias.anchor));
        }
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        node& n = add(node::scalar, ev.data.scalar.tag, ev.start_mark);
        n.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        attach(&n);
        if (ev.data.scalar.anchor != nullptr) anchors[text(ev.data.scalar.anchor)] = &n;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= kMaxDepth) {
          return Errorf("yaml: line %d: nesting deeper than %d levels", ev.start_mark.line + 1, kMaxDepth);
        }
        const bool isSeq = ev.type == YAML_SEQUENCE_START_EVENT;
        node& n = add(isSeq ? node::sequence : node::mapping,
                      isSeq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag, ev.start_mark);
        attach(&n);
        open.emplace_back(&n, text(isSeq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.back().second.empty()) anchors[open.back().second] = open.back().first;
        open.pop_back();
        break;
      default:
        break;
    }
  }
}

bool isNullNode(const node& n) {
  if (n.kind != node::scalar) return false;
  if (n.tag == std::string(kTagPrefix) + "null") return true;
  return n.tag.empty() && n.plain && (n.value.empty() || ClassifyPlain(n.value) == PlainKind::Null);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The field a mapping key fills: the one whose key equals it, else the one
// whose key equals it regardless of case; -1 for none.
template <size_t N>
int matchField(const node& key, const std::string_view (&keys)[N]) {
  if (key.kind != node::scalar) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (key.value == keys[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (equalsIgnoringCase(key.value, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

Result<std::string> decodeBase64(const node& n) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  std::string out(n.value.size() / 4 * 3 + 3, '\0');
  int len = 0, last = 0;
  EVP_DecodeInit(ctx.get());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(n.value.data());
  if (EVP_DecodeUpdate(ctx.get(), dst, &len, src, static_cast<int>(n.value.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), dst + len, &last) < 0) {
    return Errorf("%sinvalid base64 text in a !!binary scalar", at(n));
  }
  out.resize(len + last);
  return out;
}

//! Decodes the node tree into records, visiting at most a fixed number of
//! nodes more than the tree holds.
class decoder {
 public:
  explicit decoder(size_t treeSize) : budget_(treeSize + kMaxAliasExpansion) {}

  Status schema(const node& n, quarnvorsk::Schema& out);

 private:
  // Counts a visit of `n` at `depth` against the bounds.
  Status enter(const node& n, size_t depth) {
    if (budget_ == 0) return Errorf("%saliases expand the document past %d nodes", at(n), kMaxAliasExpansion);
    --budget_;
    if (depth > kMaxDepth) return Errorf("%snesting deeper than %d levels", at(n), kMaxDepth);
    return {};
  }

  // A record: calls `field(index, value)` for every key that matches one of
  // `keys`; a null node is a record with every field empty.
  template <size_t N, typename F>
  Status record(const node& n, size_t depth, const char* what, const std::string_view (&keys)[N], F field) {
    if (Status s = enter(n, depth); !s.ok()) return s;
    if (isNullNode(n)) return {};
    if (n.kind != node::mapping) return Errorf("%scannot read a %s as %s", at(n), kindName(n), what);
    bool seen[N] = {};
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const node& key = *n.children[i];
      const int f = matchField(key, keys);
      if (f < 0) continue;
      if (seen[f]) return Errorf("%sthe key %q sets %q a second time", at(key), key.value, keys[f]);
      seen[f] = true;
      if (Status s = field(f, *n.children[i + 1], depth + 1); !s.ok()) return s;
    }
    return {};
  }

  // A list: calls `item(node)` per entry; a null node is an empty list.
  template <typename F>
  Status list(const node& n, size_t depth, const char* what, F item) {
    if (Status s = enter(n, depth); !s.ok()) return s;
    if (isNullNode(n)) return {};
    if (n.kind != node::sequence) return Errorf("%scannot read a %s as %s", at(n), kindName(n), what);
    for (const node* child : n.children) {
      if (Status s = item(*child, depth + 1); !s.ok()) return s;
    }
    return {};
  }

  // A text field: a scalar's text as written; null leaves it empty.
  Status textField(const node& n, size_t depth, std::string& out) {
    if (Status s = enter(n, depth); !s.ok()) return s;
    if (isNullNode(n)) return {};
    if (n.kind != node::scalar) return Errorf("%scannot read a %s as a text", at(n), kindName(n));
    out = n.value;
    return {};
  }

  Status database(const node& n, size_t depth, relational::Database& out);
  Status table(const node& n, size_t depth, relational::Table& out);
  Status column(const node& n, size_t depth, relational::Column& out);
  Status stage(const node& n, size_t depth, relational::Stage& out);
  Result<bson::Value> value(const node& n, size_t depth);
  Result<bson::Value> scalar(const node& n);

  size_t budget_;
};

Status decoder::schema(const node& n, quarnvorsk::Schema& out) {
  static constexpr std::string_view keys[] = {"schema"};
  return record(n, 0, "the schema", keys, [&](int, const node& v, size_t depth) {
    return list(v, depth, "a list of databases", [&](const node& item, size_t d) {
      return database(item, d, out.Databases.emplace_back());
    });
  });
}

Status decoder::database(const node& n, size_t depth, relational::Database& out) {
  static constexpr std::string_view keys[] = {"db", "tables"};
  return record(n, depth, "a database", keys, [&](int f, const node& v, size_t d) {
    if (f == 0) return textField(v, d, out.Name);
    return list(v, d, "a list of tables", [&](const node& item, size_t di) {
      return table(item, di, out.Tables.Append());
    });
  });
}

Status decoder::table(const node& n, size_t depth, relational::Table& out) {
  static constexpr std::string_view keys[] = {"table", "collection", "pipeline", "columns"};
  return record(n, depth, "a table", keys, [&](int f, const node& v, size_t d) {
    switch (f) {
      case 0: return textField(v, d, out.Name);
      case 1: return textField(v, d, out.CollectionName);
      case 2:
        return list(v, d, "a pipeline", [&](const node& item, size_t di) {
          return stage(item, di, out.Pipeline.emplace_back());
        });
      default:
        return list(v, d, "a list of columns", [&](const node& item, size_t di) {
          relational::Column c;
          if (Status s = column(item, di, c); !s.ok()) return s;
          out.Columns.Append(std::move(c));
          return Status{};
        });
    }
  });
}

Status decoder::column(const node& n, size_t depth, relational::Column& out) {
  static constexpr std::string_view keys[] = {"Name", "QuarnType", "SqlName", "SqlType"};
  std::string* fields[] = {&out.Name, &out.QuarnType, &out.SqlName, &out.SqlType};
  return record(n, depth, "a column", keys,
                [&](int f, const node& v, size_t d) { return textField(v, d, *fields[f]); });
}

// A stage: text keys (as written) to dynamic values; null stays a null stage.
Status decoder::stage(const node& n, size_t depth, relational::Stage& out) {
  if (Status s = enter(n, depth); !s.ok()) return s;
  if (isNullNode(n)) return {};
  if (n.kind != node::mapping) return Errorf("%scannot read a %s as a stage", at(n), kindName(n));
  bson::D& entries = out.emplace();
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const node& key = *n.children[i];
    if (Status s = enter(key, depth + 1); !s.ok()) return s;
    if (key.kind != node::scalar) return Errorf("%scannot read a %s as a stage key", at(key), kindName(key));
    auto v = value(*n.children[i + 1], depth + 1);
    if (!v.ok()) return v.error();
    entries.push_back({key.value, std::move(*v)});
  }
  return {};
}

// A value inside a stage: scalars by YAML 1.1 resolution, sequences as
// arrays and mappings as maps whose keys may be of any kind.
Result<bson::Value> decoder::value(const node& n, size_t depth) {
  if (Status s = enter(n, depth); !s.ok()) return s.error();
  const std::string_view tag = n.tag;
  if (n.kind == node::scalar) return scalar(n);
  if (n.kind == node::sequence) {
    if (!tag.empty() && tag != std::string(kTagPrefix) + "seq") {
      return Errorf("%scannot read a sequence tagged %s", at(n), tag);
    }
    bson::Array items;
    for (const node* child : n.children) {
      auto v = value(*child, depth + 1);
      if (!v.ok()) return v;
      items.push_back(std::move(*v));
    }
    return bson::Value(std::move(items));
  }
  if (!tag.empty() && tag != std::string(kTagPrefix) + "map") {
    return Errorf("%scannot read a mapping tagged %s", at(n), tag);
  }
  bson::Map entries;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    auto k = value(*n.children[i], depth + 1);
    if (!k.ok()) return k;
    auto v = value(*n.children[i + 1], depth + 1);
    if (!v.ok()) return v;
    entries.emplace_back(std::move(*k), std::move(*v));
  }
  return bson::Value(std::move(entries));
}

Result<bson::Value> decoder::scalar(const node& n) {
  Result<bson::Value> v = bson::Value();
  const std::string_view tag = n.tag;
  if (tag.empty()) {
    v = n.plain ? (n.value.empty() ? Result<bson::Value>(bson::Value()) : ResolvePlain(n.value))
                : Result<bson::Value>(bson::Value(n.value));
  } else if (tag == "!") {
    v = bson::Value(n.value);  // the non-specific tag of a quoted scalar
  } else if (!tag.starts_with(kTagPrefix)) {
    return Errorf("%scannot read a scalar tagged %s", at(n), tag);
  } else {
    static const std::pair<std::string_view, PlainKind> kinds[] = {
        {"str", PlainKind::Text},     {"null", PlainKind::Null},           {"bool", PlainKind::Bool},
        {"int", PlainKind::Int},      {"float", PlainKind::Float},         {"timestamp", PlainKind::Timestamp},
    };
    const std::string_view name = tag.substr(kTagPrefix.size());
    if (name == "binary") {
      auto data = decodeBase64(n);
      if (!data.ok()) return data.error();
      return bson::Value(bson::Bytes{std::move(*data)});
    }
    auto it = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == name; });
    if (it == std::end(kinds)) return Errorf("%scannot read a scalar tagged %s", at(n), tag);
    v = ResolveAs(it->second, n.value);
  }
  if (!v.ok()) return Errorf("%s%v", at(n), v.error());
  return v;
}

}  // namespace

Result<quarnvorsk::Schema> ReadSchemaFile(std::string_view text) {
  document doc;
  auto root = doc.load(text);
  if (!root.ok()) return root.error();
  quarnvorsk::Schema schema;
  if (*root == nullptr) return schema;
  decoder d(doc.size());
  if (Status s = d.schema(**root, schema); !s.ok()) return s.error();
  return schema;
}

}  // namespace qtools::relational
