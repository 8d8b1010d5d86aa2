// The mapping of one collection's type model to tables: sub-documents are
// flattened into dotted columns, arrays open child tables filled by $unwind
// stages, every value position gets one type, and fields under a 2d or
// 2dsphere index become one coordinate column.
#include <algorithm>
#include <optional>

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

//! How a coordinate pair is stored under a geo index.
enum class geoKind {
  Array,    // as an array of two numbers
  GeoJson,  // as the array in the field "coordinates" of a document
};

//! The kind of a 2d or 2dsphere index.
enum class indexKind { TwoD, TwoDSphere };

//! The type of a column under a geo index.
class geo : public quarn::Type {
 public:
  explicit geo(geoKind stored) : Type(quarn::TypeKind::Geo), kind(stored) {}

  void Combine(const quarn::Type&) override {}
  std::unique_ptr<quarn::Type> Copy() const override { return std::make_unique<geo>(kind); }
  int64_t Count() const override { return 0; }
  std::string Name() const override { return std::string(quarn::GeoTypeName); }

  /// The column path of a geo column at `path`.
  std::string modifyPath(const std::string& path) const {
    if (kind != geoKind::GeoJson) return path;
    return path.empty() ? "coordinates" : path + ".coordinates";
  }

 private:
  geoKind kind;
};

bool isArray(const quarn::Type* t) { return t->Kind() == quarn::TypeKind::Array; }
bool isDocument(const quarn::Type* t) { return t->Kind() == quarn::TypeKind::Document; }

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
// or none. Only the end of the key is compared.
std::optional<indexKind> tryGetIndex(const std::vector<IndexKey>& indexes, const std::string& path) {
  for (const auto& index : indexes) {
    for (const auto& key : index) {
      if (!key.ends_with(path)) continue;
      if (key.starts_with("$2d:")) return indexKind::TwoD;
      if (key.starts_with("$2dsphere:")) return indexKind::TwoDSphere;
    }
  }
  return std::nullopt;
}

// The geo index rule over a type list sorted by descending count.
choice tryGetTypeFromIndex(const mappingContext& ctx, const std::string& path,
                           const std::vector<std::unique_ptr<quarn::Type>>& types) {
  const std::optional<indexKind> index = tryGetIndex(*ctx.indexes, path);
  if (!index || types.empty()) return {};
  quarn::Type* first = types.front().get();
  choice chosen;
  if (isArray(first)) {
    chosen = choice::made(std::make_unique<geo>(geoKind::Array));
  } else if (isDocument(first)) {
    chosen = *index == indexKind::TwoD ? choice::of(first) : choice::made(std::make_unique<geo>(geoKind::GeoJson));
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

  const bool arrayFirst = isArray(types[0].get());
  if (arrayFirst || isArray(types[1].get())) {
    auto& array = static_cast<quarn::Array&>(*types[arrayFirst ? 0 : 1]);
    quarn::Type* competitor = types[arrayFirst ? 1 : 0].get();
    if (choice element = tryGetType(ctx, path, array)) {
      if (isDocument(competitor) && isDocument(element.type)) {
        // The documents beside the arrays become elements of their own.
        auto merged = std::make_unique<quarn::Array>();
        merged->Types.push_back(quarn::CombineDocuments(static_cast<const quarn::Document&>(*competitor),
                                                        static_cast<const quarn::Document&>(*element.type)));
        merged->SetCount(array.Count() + competitor->Count());
        return choice::made(std::move(merged));
      }
      if (quarn::SameType(*competitor, *element.type)) return choice::of(&array);
    }
  }
  logConflict(ctx, path, types[0]->Name());
  return choice::of(types[0].get());
}

// Adds a column to a table; only a failure matters to the mapping.
Status addColumn(Table& table, const std::string& path, const std::string& quarnType) {
  auto c = table.AddColumn(path, quarnType);
  if (!c.ok()) return c.error();
  return {};
}

Status mapArray(const mappingContext& ctx, const std::string& path, quarn::Array& array, int depth);
Status mapDocument(const mappingContext& ctx, const std::string& prefix, quarn::Document& doc);

// Maps the type chosen for the field at `path` of a document: an array opens
// a child table, a document's fields land in the same table, a scalar or a
// geo type becomes one column.
Status mapFieldType(const mappingContext& ctx, const std::string& path, quarn::Type& type) {
  switch (type.Kind()) {
    case quarn::TypeKind::Array: {
      const std::string name = appendTableName(ctx.table->rootName(), path);
      log::Logf(1, "Adding table %q.", name);
      auto child = ctx.db->AddTable(name, ctx.table->CollectionName);
      if (!child.ok()) return child.error();
      (*child)->Parent = ctx.table;
      ctx.added->push_back(*child);
      const mappingContext childCtx{ctx.db, *child, ctx.indexes, ctx.added};
      return mapArray(childCtx, path, static_cast<quarn::Array&>(type), 0);
    }
    case quarn::TypeKind::Document:
      return mapDocument(ctx, path, static_cast<quarn::Document&>(type));
    case quarn::TypeKind::Geo:
      return addColumn(*ctx.table, static_cast<const geo&>(type).modifyPath(path), type.Name());
    case quarn::TypeKind::Scalar:
      return addColumn(*ctx.table, path, type.Name());
  }
  return {};
}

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
    if (Status s = mapFieldType(ctx, path, *chosen.type); !s.ok()) return s;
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
  if (Status s = addColumn(*ctx.table, indexColumn, std::string(quarn::IntTypeName)); !s.ok()) return s;
  ctx.table->addUnwind(path, indexColumn);

  switch (element.type->Kind()) {
    case quarn::TypeKind::Array:
      return mapArray(ctx, path, static_cast<quarn::Array&>(*element.type), depth + 1);
    case quarn::TypeKind::Document:
      return mapDocument(ctx, path, static_cast<quarn::Document&>(*element.type));
    default:
      return addColumn(*ctx.table, path, element.type->Name());
  }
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
