// The mapping of one collection's type model to tables: sub-documents are
// flattened into dotted columns, arrays open child tables filled by $unwind
// stages, every value position gets one type, and fields under a 2d or
// 2dsphere index become one coordinate column.
#include <algorithm>

#include "common/log/log.h"
#include "quarnvorsk/relational/relational.h"

namespace qtools::relational {

namespace {

//! What the mapping hands down the recursion.
struct mappingContext {
  Database* db;
  Table* table;  // receives the columns
  const std::vector<IndexKey>* indexes;
  std::vector<Table*>* added;  // every table this Map call added, for the completion pass
};

using geoKind = std::string;

//! The type of a column under a geo index: a coordinate pair stored as an
//! array ("array"), or a document holding it in "coordinates" ("geoJson").
class geo : public quarn::Type {
 public:
  explicit geo(geoKind geoKindOf) : kind(std::move(geoKindOf)) {}

  geoKind kind;

  void Combine(const quarn::Type&) override {}
  std::unique_ptr<quarn::Type> Copy() const override { return std::make_unique<geo>(kind); }
  int64_t Count() const override { return 0; }
  std::string Name() const override { return "geo.2darray"; }

  /// The column path of a geo column at `path`.
  std::string modifyPath(const std::string& path) const {
    if (kind != "geoJson") return path;
    return path.empty() ? "coordinates" : path + ".coordinates";
  }
};

//! The one type chosen for a value position: one of the model's types, or
//! one made for the mapping alone, which the choice then owns.
struct choice {
  quarn::Type* type = nullptr;
  std::unique_ptr<quarn::Type> owned;

  static choice of(quarn::Type* t) { return choice{t, nullptr}; }
  static choice made(std::unique_ptr<quarn::Type> t) {
    quarn::Type* raw = t.get();
    return choice{raw, std::move(t)};
  }
  explicit operator bool() const { return type != nullptr; }
};

void logConflict(const mappingContext& ctx, const std::string& path, const std::string& chosen) {
  log::Logf(1, "Type conflict for table %q, column %q: using type %q.", ctx.table->Name, path, chosen);
}

// The child table's name: the root table's name, "_", and the path with its
// dots as underscores.
std::string appendTableName(const std::string& rootName, std::string path) {
  std::replace(path.begin(), path.end(), '.', '_');
  return rootName + "_" + path;
}

// The kind of the first 2d or 2dsphere index key that ends with the path,
// or empty. Only the end of the key is compared.
std::string tryGetIndex(const std::vector<IndexKey>& indexes, const std::string& path) {
  for (const auto& index : indexes) {
    for (const auto& key : index) {
      if (!key.ends_with(path)) continue;
      if (key.starts_with("$2d:")) return "2d";
      if (key.starts_with("$2dsphere:")) return "2dsphere";
    }
  }
  return "";
}

// The geo index rule over a type list sorted by descending count.
choice tryGetTypeFromIndex(const mappingContext& ctx, const std::string& path,
                           const std::vector<std::unique_ptr<quarn::Type>>& types) {
  const std::string kind = tryGetIndex(*ctx.indexes, path);
  if (kind.empty() || types.empty()) return {};
  quarn::Type* first = types.front().get();
  choice chosen;
  if (dynamic_cast<quarn::Array*>(first) != nullptr) {
    chosen = choice::made(std::make_unique<geo>("array"));
  } else if (dynamic_cast<quarn::Document*>(first) != nullptr) {
    chosen = kind == "2d" ? choice::of(first) : choice::made(std::make_unique<geo>("geoJson"));
  } else {
    return {};
  }
  if (types.size() > 1) logConflict(ctx, path, chosen.type->Name());
  return chosen;
}

// The one type of a value position: the most frequent, after the index rule
// and the rule for an array that competes with a document or with scalars of
// its own element type. Leaves the container sorted by descending count.
choice tryGetType(const mappingContext& ctx, const std::string& path, quarn::TypeContainer& container) {
  auto& types = container.Types;
  std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a->Count() > b->Count(); });
  if (choice fromIndex = tryGetTypeFromIndex(ctx, path, types)) return fromIndex;
  if (types.empty()) return {};
  if (types.size() == 1) return choice::of(types.front().get());

  auto* array = dynamic_cast<quarn::Array*>(types[0].get());
  quarn::Type* competitor = types[1].get();
  if (array == nullptr) {
    array = dynamic_cast<quarn::Array*>(types[1].get());
    competitor = types[0].get();
  }
  if (array != nullptr) {
    if (choice element = tryGetType(ctx, path, *array)) {
      auto* competitorDoc = dynamic_cast<quarn::Document*>(competitor);
      auto* elementDoc = dynamic_cast<quarn::Document*>(element.type);
      if (competitorDoc != nullptr && elementDoc != nullptr) {
        // The documents beside the arrays become elements of their own.
        auto merged = std::make_unique<quarn::Array>();
        merged->Types.push_back(quarn::CombineDocuments(*competitorDoc, *elementDoc));
        merged->SetCount(array->Count() + competitor->Count());
        return choice::made(std::move(merged));
      }
      if (competitor->Name() == element.type->Name()) return choice::of(array);
    }
  }
  logConflict(ctx, path, types[0]->Name());
  return choice::of(types[0].get());
}

Status mapArray(const mappingContext& ctx, const std::string& path, quarn::Array& array, int depth);

// Maps the fields of a document type onto the context's table; `prefix` is
// the document's path, empty for the collection's own documents.
Status mapDocument(const mappingContext& ctx, const std::string& prefix, quarn::Document& doc) {
  std::vector<quarn::Field*> fields;
  fields.reserve(doc.Fields.size());
  for (auto& [_, field] : doc.Fields) fields.push_back(&field);
  std::sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });

  for (quarn::Field* field : fields) {
    const std::string path = prefix.empty() ? field->Name : prefix + "." + field->Name;
    choice chosen = tryGetType(ctx, path, *field);
    if (!chosen) {
      log::Logf(0, "Table %q, column %q has no types: ignoring column.", ctx.table->Name, path);
      continue;
    }
    if (auto* array = dynamic_cast<quarn::Array*>(chosen.type)) {
      const std::string name = appendTableName(ctx.table->rootName(), path);
      log::Logf(1, "Adding table %q.", name);
      auto child = ctx.db->AddTable(name, ctx.table->CollectionName);
      if (!child.ok()) return child.error();
      (*child)->Parent = ctx.table;
      ctx.added->push_back(*child);
      const mappingContext childCtx{ctx.db, *child, ctx.indexes, ctx.added};
      if (Status s = mapArray(childCtx, path, *array, 0); !s.ok()) return s;
    } else if (auto* sub = dynamic_cast<quarn::Document*>(chosen.type)) {
      if (Status s = mapDocument(ctx, path, *sub); !s.ok()) return s;
    } else if (auto* g = dynamic_cast<geo*>(chosen.type)) {
      if (auto c = ctx.table->AddColumn(g->modifyPath(path), g->Name()); !c.ok()) return c.error();
    } else {
      if (auto c = ctx.table->AddColumn(path, chosen.type->Name()); !c.ok()) return c.error();
    }
  }
  return {};
}

// Fills the context's child table for an array at `path`: an index column and
// an unwind stage per level of nesting (`depth`), then the elements.
Status mapArray(const mappingContext& ctx, const std::string& path, quarn::Array& array, int depth) {
  choice element = tryGetType(ctx, path, array);
  if (!element) {
    log::Logf(0, "Table %q, column %q is an array that has no types: ignoring column.", ctx.table->Name, path);
    return {};
  }
  std::string indexColumn = path + "_idx";
  if (depth > 0) indexColumn += format::Sprintf("_%v", depth);
  if (auto c = ctx.table->AddColumn(indexColumn, "int"); !c.ok()) return c.error();
  ctx.table->addUnwind(path, indexColumn);

  if (auto* inner = dynamic_cast<quarn::Array*>(element.type)) return mapArray(ctx, path, *inner, depth + 1);
  if (auto* doc = dynamic_cast<quarn::Document*>(element.type)) return mapDocument(ctx, path, *doc);
  if (auto c = ctx.table->AddColumn(path, element.type->Name()); !c.ok()) return c.error();
  return {};
}

}  // namespace

Status Database::Map(quarn::Collection& collection, const std::vector<IndexKey>& indexes) {
  log::Logf(1, "Adding table %q.", collection.Name);
  auto root = AddTable(collection.Name, collection.Name);
  if (!root.ok()) return root.error();
  std::vector<Table*> added{*root};
  const mappingContext ctx{this, *root, &indexes, &added};
  if (Status s = mapDocument(ctx, "", collection.Doc); !s.ok()) return s;

  // Completion pass over this call's tables in table order, so that a parent
  // is complete before its children copy from it. Tables of earlier calls are
  // complete already.
  std::sort(added.begin(), added.end(), [](const Table* a, const Table* b) { return a->Name < b->Name; });
  for (size_t i = 0; i < added.size(); ++i) {
    Table* table = added[i];
    if (!table->Columns.empty()) {
      (void)table->copyParent();  // a clash leaves the child as far as it got
      continue;
    }
    log::Logf(1, "Removed table %q: had no columns.", table->Name);
    // Its children come later in the order and keep their own columns and stages.
    for (size_t j = i + 1; j < added.size(); ++j) {
      if (added[j]->Parent == table) added[j]->Parent = nullptr;
    }
    Tables.remove(table->Name);
  }
  return {};
}

}  // namespace qtools::relational
