// The relational records' operations: adding tables and columns in their
// orders, completing a child table from its parent, and unwind stages.
#include "quarnvorsk/relational/relational.h"

#include <algorithm>
#include <unordered_set>

#include "quarnvorsk/relational/relational_detail.h"

namespace qtools::relational {

namespace {

bool isFilter(const Column& c) { return c.QuarnType == quarn::FilterTypeName; }

// Column order: filter columns after all others, then by name, bytewise.
bool columnLess(const Column& a, const Column& b) {
  const bool fa = isFilter(a), fb = isFilter(b);
  if (fa != fb) return fb;
  return a.Name < b.Name;
}

bool nameLess(const Column& c, const std::string& name) { return c.Name < name; }

// Whether the column group [first, last), sorted by name, holds `name`.
bool groupHasName(std::vector<Column>::const_iterator first, std::vector<Column>::const_iterator last,
                  const std::string& name) {
  auto it = std::lower_bound(first, last, name, nameLess);
  return it != last && it->Name == name;
}

Error columnExists(const std::string& name) { return Errorf("A column with the name %s already exists.", name); }

bool tableNameLess(const std::unique_ptr<Table>& t, const std::string& name) { return t->Name < name; }

}  // namespace

Column newColumn(const std::string& path, const std::string& quarnType) {
  std::string sqlType = "varchar";
  // The prefixes take in every integer and floating-point type name ("int",
  // "int64", "float64").
  if (quarnType.starts_with("int") || quarnType.starts_with("float")) {
    sqlType = "numeric";
  } else if (quarnType == quarn::BoolTypeName) {
    sqlType = "boolean";
  } else if (quarnType == quarn::DateTypeName) {
    sqlType = "timestamp";
  } else if (quarnType == quarn::GeoTypeName) {
    sqlType = CoordinateSqlType;
  }
  return Column{path, quarnType, path, sqlType};
}

ColumnSlice::ColumnSlice(std::initializer_list<Column> columns)
    : columns_(columns), ordered_(std::is_sorted(columns_.begin(), columns_.end(), columnLess)) {}

void ColumnSlice::Append(Column column) {
  if (!columns_.empty() && !columnLess(columns_.back(), column)) ordered_ = false;
  columns_.push_back(std::move(column));
}

bool ColumnSlice::containsName(const std::string& name) const {
  return std::any_of(columns_.begin(), columns_.end(), [&](const Column& c) { return c.Name == name; });
}

Status ColumnSlice::insert(const Column& column) {
  if (!ordered_) {
    if (containsName(column.Name)) return columnExists(column.Name);
    columns_.push_back(column);
    sort();
    return {};
  }
  // In column order the list is two runs sorted by name: the other columns,
  // then the filter columns. A name may stand in either run.
  auto filters = std::partition_point(columns_.begin(), columns_.end(), [](const Column& c) { return !isFilter(c); });
  if (groupHasName(columns_.begin(), filters, column.Name) || groupHasName(filters, columns_.end(), column.Name)) {
    return columnExists(column.Name);
  }
  auto at = isFilter(column) ? std::lower_bound(filters, columns_.end(), column.Name, nameLess)
                             : std::lower_bound(columns_.begin(), filters, column.Name, nameLess);
  columns_.insert(at, column);
  return {};
}

Status ColumnSlice::appendParentColumns(const ColumnSlice& parent) {
  // Room for every parent column up front, so that the names seen below stay
  // where they are while columns are appended.
  columns_.reserve(columns_.size() + parent.size());
  std::unordered_set<std::string_view> names;
  for (const auto& c : columns_) names.insert(c.Name);
  for (const auto& c : parent) {
    if (names.contains(c.Name)) {
      // The parent columns appended so far stay, out of column order.
      ordered_ = false;
      return columnExists(c.Name);
    }
    columns_.push_back(c);
    names.insert(columns_.back().Name);
  }
  sort();
  return {};
}

void ColumnSlice::sort() {
  std::sort(columns_.begin(), columns_.end(), columnLess);
  ordered_ = true;
}

Result<Column> Table::AddColumn(const std::string& path, const std::string& quarnType) {
  Column column = newColumn(path, quarnType);
  if (Status s = Columns.insert(column); !s.ok()) return s.error();
  return column;
}

Status Table::copyParent() {
  if (Parent == nullptr) return {};
  if (Status s = Columns.appendParentColumns(Parent->Columns); !s.ok()) return s;
  std::vector<Stage> pipeline = Parent->Pipeline;
  pipeline.insert(pipeline.end(), Pipeline.begin(), Pipeline.end());
  Pipeline = std::move(pipeline);
  return {};
}

std::string Table::rootName() const {
  const Table* t = this;
  while (t->Parent != nullptr) t = t->Parent;
  return t->Name;
}

void Table::addUnwind(const std::string& path, const std::string& indexColumn) {
  Pipeline.push_back(bson::D{{"$unwind", bson::D{{"includeArrayIndex", indexColumn}, {"path", "$" + path}}}});
}

Table& TableSlice::Append() { return *tables_.emplace_back(std::make_unique<Table>()); }

Result<Table*> TableSlice::insert(const std::string& name, const std::string& collectionName) {
  auto at = std::lower_bound(tables_.begin(), tables_.end(), name, tableNameLess);
  if (at != tables_.end() && (*at)->Name == name) return Errorf("A table with the name %s already exists.", name);
  auto table = std::make_unique<Table>();
  table->Name = name;
  table->CollectionName = collectionName;
  return tables_.insert(at, std::move(table))->get();
}

void TableSlice::remove(const std::string& name) {
  auto at = std::lower_bound(tables_.begin(), tables_.end(), name, tableNameLess);
  if (at != tables_.end() && (*at)->Name == name) tables_.erase(at);
}

Result<Table*> Database::AddTable(const std::string& name, const std::string& collectionName) {
  return Tables.insert(name, collectionName);
}

}  // namespace qtools::relational
