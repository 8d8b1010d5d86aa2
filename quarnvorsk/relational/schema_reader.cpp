// Reading a schema file: the YAML reading layer gives the first document as
// nodes (an alias shares its anchor's node), which are then decoded into the
// records. Record keys match exactly, then regardless of case; unknown keys
// are skipped with their values. Pipeline stage values become dynamic values
// by YAML 1.1 resolution. Nesting depth and alias expansion (nodes and bytes
// of text) are bounded, so a hostile file costs bounded memory and stack.
#include <algorithm>
#include <utility>

#include "common/yaml/yaml.h"
#include "quarnvorsk/relational/plain_scalar.h"
#include "quarnvorsk/relational/schema_file.h"

namespace qtools::relational {

namespace {

// A document of more than 4,000,000 nodes is refused: a generated file stays
// far below (a column takes nine), while a text of tiny nodes would cost a
// few hundred bytes of memory for every two bytes. Collections nested deeper
// than 200 levels are refused, and so are aliases that make a walk over the
// document visit 100,000 nodes more than it holds or 64 MiB of text more
// than its scalars hold.
constexpr yaml::Limits kLimits{.MaxNodes = 4000000,
                               .MaxDepth = 200,
                               .Aliases = true,
                               .MaxAliasVisits = 100000,
                               .MaxAliasBytes = size_t{64} << 20};

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The reader's messages begin with "yaml: ", naming the layer at fault.
Error yamlError(const Error& e) { return Errorf("yaml: %v", e); }

// A problem with the node `n`, named by its line.
Error fail(const yaml::Node& n, std::string_view what) { return yamlError(yaml::ErrorAt(n, what)); }

bool isNullNode(const yaml::Node& n) {
  if (n.kind() != yaml::Node::Kind::Scalar) return false;
  if (n.Tag() == std::string(kTagPrefix) + "null") return true;
  return n.Tag().empty() && n.Plain() && (n.Text().empty() || ClassifyPlain(n.Text()) == PlainKind::Null);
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
int matchField(const yaml::Node& key, const std::string_view (&keys)[N]) {
  if (key.kind() != yaml::Node::Kind::Scalar) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (key.Text() == keys[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (equalsIgnoringCase(key.Text(), keys[i])) return static_cast<int>(i);
  }
  return -1;
}

//! Decodes the document's nodes into records, on a bounded walk.
class decoder {
 public:
  explicit decoder(const yaml::Document& doc) : walk_(doc) {}

  Status schema(const yaml::Node& n, SchemaFileContent& out);

 private:
  // A record: calls `field(index, value)` for every key that matches one of
  // `keys`; a null node is a record with every field empty.
  template <size_t N, typename F>
  Status record(const yaml::Node& n, size_t depth, const char* what, const std::string_view (&keys)[N], F field) {
    if (Status s = enter(n, depth); !s.ok()) return s;
    if (isNullNode(n)) return {};
    if (n.kind() != yaml::Node::Kind::Mapping) return cannotRead(n, what);
    bool seen[N] = {};
    for (const auto& [key, value] : n.Entries()) {
      const int f = matchField(*key, keys);
      if (f < 0) continue;
      if (seen[f]) return fail(*key, format::Sprintf("the key %q sets %q a second time", key->Text(), keys[f]));
      seen[f] = true;
      if (Status s = field(f, *value, depth + 1); !s.ok()) return s;
    }
    return {};
  }

  // A list: calls `item(node)` per entry; a null node is an empty list.
  template <typename F>
  Status list(const yaml::Node& n, size_t depth, const char* what, F item) {
    if (Status s = enter(n, depth); !s.ok()) return s;
    if (isNullNode(n)) return {};
    if (n.kind() != yaml::Node::Kind::Sequence) return cannotRead(n, what);
    for (const yaml::Node* child : n.Items()) {
      if (Status s = item(*child, depth + 1); !s.ok()) return s;
    }
    return {};
  }

  // A text field: a scalar's text as written; null leaves it empty.
  Status textField(const yaml::Node& n, size_t depth, std::string& out) {
    if (Status s = enter(n, depth); !s.ok()) return s;
    if (isNullNode(n)) return {};
    if (n.kind() != yaml::Node::Kind::Scalar) return cannotRead(n, "a text");
    out = n.Text();
    return {};
  }

  // Counts a visit of `n` at `depth` against the bounds of the walk.
  Status enter(const yaml::Node& n, size_t depth) {
    if (Status s = walk_.Enter(n, depth); !s.ok()) return yamlError(s.error());
    return {};
  }

  // A node of another kind than `what` needs.
  static Error cannotRead(const yaml::Node& n, std::string_view what) {
    return fail(n, format::Sprintf("cannot read a %s as %s", n.KindName(), what));
  }

  Status database(const yaml::Node& n, size_t depth, relational::Database& out);
  Status table(const yaml::Node& n, size_t depth, relational::Table& out);
  Status column(const yaml::Node& n, size_t depth, relational::Column& out);
  Status stage(const yaml::Node& n, size_t depth, relational::Stage& out);
  Result<bson::Value> value(const yaml::Node& n, size_t depth);
  Result<bson::Value> scalar(const yaml::Node& n);

  yaml::Walk walk_;
};

Status decoder::schema(const yaml::Node& n, SchemaFileContent& out) {
  static constexpr std::string_view keys[] = {"schema"};
  return record(n, 0, "the schema", keys, [&](int, const yaml::Node& v, size_t depth) {
    out.HasSchemaKey = true;
    return list(v, depth, "a list of databases", [&](const yaml::Node& item, size_t d) {
      return database(item, d, out.Schema.Databases.emplace_back());
    });
  });
}

Status decoder::database(const yaml::Node& n, size_t depth, relational::Database& out) {
  static constexpr std::string_view keys[] = {"db", "tables"};
  return record(n, depth, "a database", keys, [&](int f, const yaml::Node& v, size_t d) {
    if (f == 0) return textField(v, d, out.Name);
    return list(v, d, "a list of tables", [&](const yaml::Node& item, size_t di) {
      return table(item, di, out.Tables.Append());
    });
  });
}

Status decoder::table(const yaml::Node& n, size_t depth, relational::Table& out) {
  static constexpr std::string_view keys[] = {"table", "collection", "pipeline", "columns"};
  return record(n, depth, "a table", keys, [&](int f, const yaml::Node& v, size_t d) {
    switch (f) {
      case 0: return textField(v, d, out.Name);
      case 1: return textField(v, d, out.CollectionName);
      case 2:
        return list(v, d, "a pipeline", [&](const yaml::Node& item, size_t di) {
          return stage(item, di, out.Pipeline.emplace_back());
        });
      default:
        return list(v, d, "a list of columns", [&](const yaml::Node& item, size_t di) {
          relational::Column c;
          if (Status s = column(item, di, c); !s.ok()) return s;
          out.Columns.Append(std::move(c));
          return Status{};
        });
    }
  });
}

Status decoder::column(const yaml::Node& n, size_t depth, relational::Column& out) {
  static constexpr std::string_view keys[] = {"Name", "QuarnType", "SqlName", "SqlType"};
  std::string* fields[] = {&out.Name, &out.QuarnType, &out.SqlName, &out.SqlType};
  return record(n, depth, "a column", keys,
                [&](int f, const yaml::Node& v, size_t d) { return textField(v, d, *fields[f]); });
}

// A stage: text keys (as written) to dynamic values; null stays a null stage.
Status decoder::stage(const yaml::Node& n, size_t depth, relational::Stage& out) {
  if (Status s = enter(n, depth); !s.ok()) return s;
  if (isNullNode(n)) return {};
  if (n.kind() != yaml::Node::Kind::Mapping) return cannotRead(n, "a stage");
  bson::D& entries = out.emplace();
  for (const auto& [key, val] : n.Entries()) {
    if (Status s = enter(*key, depth + 1); !s.ok()) return s;
    if (key->kind() != yaml::Node::Kind::Scalar) return cannotRead(*key, "a stage key");
    auto v = value(*val, depth + 1);
    if (!v.ok()) return v.error();
    entries.push_back({std::string(key->Text()), std::move(*v)});
  }
  return {};
}

// A value inside a stage: scalars by YAML 1.1 resolution, sequences as
// arrays and mappings as maps whose keys may be of any kind.
Result<bson::Value> decoder::value(const yaml::Node& n, size_t depth) {
  if (Status s = enter(n, depth); !s.ok()) return s.error();
  const std::string_view tag = n.Tag();
  if (n.kind() == yaml::Node::Kind::Scalar) return scalar(n);
  if (n.kind() == yaml::Node::Kind::Sequence) {
    if (!tag.empty() && tag != std::string(kTagPrefix) + "seq") {
      return fail(n, format::Sprintf("cannot read a sequence tagged %s", tag));
    }
    bson::Array items;
    for (const yaml::Node* child : n.Items()) {
      auto v = value(*child, depth + 1);
      if (!v.ok()) return v;
      items.push_back(std::move(*v));
    }
    return bson::Value(std::move(items));
  }
  if (!tag.empty() && tag != std::string(kTagPrefix) + "map") {
    return fail(n, format::Sprintf("cannot read a mapping tagged %s", tag));
  }
  bson::Map entries;
  for (const auto& [key, val] : n.Entries()) {
    auto k = value(*key, depth + 1);
    if (!k.ok()) return k;
    auto v = value(*val, depth + 1);
    if (!v.ok()) return v;
    entries.emplace_back(std::move(*k), std::move(*v));
  }
  return bson::Value(std::move(entries));
}

Result<bson::Value> decoder::scalar(const yaml::Node& n) {
  Result<bson::Value> v = bson::Value();
  const std::string_view tag = n.Tag();
  if (tag.empty()) {
    v = n.Plain() ? (n.Text().empty() ? Result<bson::Value>(bson::Value()) : ResolvePlain(n.Text()))
                  : Result<bson::Value>(bson::Value(std::string(n.Text())));
  } else if (tag == "!") {
    v = bson::Value(std::string(n.Text()));  // the non-specific tag of a quoted scalar
  } else if (!tag.starts_with(kTagPrefix)) {
    return fail(n, format::Sprintf("cannot read a scalar tagged %s", tag));
  } else {
    static const std::pair<std::string_view, PlainKind> kinds[] = {
        {"str", PlainKind::Text},     {"null", PlainKind::Null},           {"bool", PlainKind::Bool},
        {"int", PlainKind::Int},      {"float", PlainKind::Float},         {"timestamp", PlainKind::Timestamp},
    };
    const std::string_view name = tag.substr(kTagPrefix.size());
    if (name == "binary") {
      auto data = yaml::DecodeBinary(n.Text());
      if (!data.ok()) return fail(n, "invalid base64 text in a !!binary scalar");
      return bson::Value(bson::Bytes{std::move(*data)});
    }
    auto it = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == name; });
    if (it == std::end(kinds)) return fail(n, format::Sprintf("cannot read a scalar tagged %s", tag));
    v = ResolveAs(it->second, n.Text());
  }
  if (!v.ok()) return fail(n, v.error().Message());
  return v;
}

}  // namespace

Result<SchemaFileContent> ReadSchemaFile(std::string_view text, const std::string& source) {
  yaml::Reader reader(text, kLimits, source);
  auto doc = reader.Next();
  if (!doc.ok()) return yamlError(doc.error());
  if (doc->Root() == nullptr) return Errorf("Expected document start at %v", doc->Start());
  SchemaFileContent content;
  decoder d(*doc);
  if (Status s = d.schema(*doc->Root(), content); !s.ok()) return s.error();
  return content;
}

}  // namespace qtools::relational
