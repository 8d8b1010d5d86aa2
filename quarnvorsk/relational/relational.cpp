// The relational records' operations: adding tables and columns in their
// orders, completing a child table from its parent, and unwind stages.
#include "quarnvorsk/relational/relational.h"

#include <algorithm>
#include <unordered_set>

#include "quarnvorsk/relational/relational_detail.h"

namespace qtools::relational {

namespace bson = quarnlink::bson;

namespace {

constexpr std::string_view kFilterType = "quarn.Filter";

bool isFilter(const Column& c) { return c.QuarnType == kFilterType; }

// Column order: filter columns after all others, then by name, bytewise.
bool columnLess(const Column& a, const Column& b) {
  const bool fa = isFilter(a), fb = isFilter(b);
  if (fa != fb) return fb;
  return a.Name < b.Name;
}

bool nameLess(const Column& c, const std::string& name) { return c.Name < name; }

// Whether the column group [first, last), sorted by name, holds `name`.
bool groupHasName(ColumnSlice::const_iterator first, ColumnSlice::const_iterator last, const std::string& name) {
  auto it = std::lower_bound(first, last, name, nameLess);
  return it != last && it->Name == name;
}

Error columnExists(const std::string& name) { return Errorf("A column with the name %s already exists.", name); }

}  // namespace

Column newColumn(const std::string& path, const std::string& quarnType) {
  std::string sqlType = "varchar";
  if (quarnType.starts_with("int") || quarnType.starts_with("float")) {
    sqlType = "numeric";
  } else if (quarnType == "bool") {
    sqlType = "boolean";
  } else if (quarnType == "date") {
    sqlType = "timestamp";
  } else if (quarnType == "geo.2darray") {
    sqlType = "numeric[]";
  }
  return Column{path, quarnType, path, sqlType};
}

bool ColumnSlice::Less(size_t i, size_t j) const { return columnLess((*this)[i], (*this)[j]); }

void ColumnSlice::Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }

void ColumnSlice::Sort() {
  std::sort(begin(), end(), columnLess);
  ordered_ = true;
}

bool ColumnSlice::containsName(const std::string& name) const {
  return std::any_of(begin(), end(), [&](const Column& c) { return c.Name == name; });
}

Result<Column> Table::AddColumn(const std::string& path, const std::string& quarnType) {
  Column column = newColumn(path, quarnType);
  if (!Columns.ordered_) {
    if (Columns.containsName(path)) return columnExists(path);
    Columns.push_back(column);
    Columns.Sort();
    return column;
  }
  // In column order the list is two runs sorted by name: the other columns,
  // then the filter columns. A name may stand in either run.
  auto filters = std::partition_point(Columns.begin(), Columns.end(), [](const Column& c) { return !isFilter(c); });
  if (groupHasName(Columns.begin(), filters, path) || groupHasName(filters, Columns.end(), path)) {
    return columnExists(path);
  }
  auto at = isFilter(column) ? std::lower_bound(filters, Columns.end(), path, nameLess)
                             : std::lower_bound(Columns.begin(), filters, path, nameLess);
  Columns.insert(at, column);
  return column;
}

Status Table::copyParent() {
  if (Parent == nullptr) return {};
  // Room for every parent column up front, so that the names seen below stay
  // where they are while columns are appended.
  Columns.reserve(Columns.size() + Parent->Columns.size());
  std::unordered_set<std::string_view> names;
  for (const auto& c : Columns) names.insert(c.Name);
  for (const auto& c : Parent->Columns) {
    if (names.contains(c.Name)) {
      // The parent columns appended so far stay, out of column order.
      Columns.ordered_ = false;
      return columnExists(c.Name);
    }
    Columns.push_back(c);
    names.insert(Columns.back().Name);
  }
  Columns.Sort();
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

bool TableSlice::Less(size_t i, size_t j) const { return (*this)[i]->Name < (*this)[j]->Name; }

void TableSlice::Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }

void TableSlice::Sort() {
  std::sort(begin(), end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
}

Result<Table*> Database::AddTable(const std::string& name, const std::string& collectionName) {
  auto at = std::lower_bound(Tables.begin(), Tables.end(), name,
                             [](const std::unique_ptr<Table>& t, const std::string& n) { return t->Name < n; });
  if (at != Tables.end() && (*at)->Name == name) return Errorf("A table with the name %s already exists.", name);
  auto table = std::make_unique<Table>();
  table->Name = name;
  table->CollectionName = collectionName;
  return Tables.insert(at, std::move(table))->get();
}

}  // namespace qtools::relational
