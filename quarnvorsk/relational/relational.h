// The relational records of a schema: databases, their tables (each with the
// aggregation pipeline that produces its rows from a collection) and the
// tables' columns. The mapping builds them, the generator writes them as the
// schema file, the loader reads them back.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/bson/value.h"
#include "quarnvorsk/quarn/quarn.h"

namespace qtools::relational {

//! One aggregation stage: text keys to values (a text, or again a map). A
//! stage written as null in a schema file stays null (no value).
using Stage = std::optional<bson::D>;

//! One column: a document path, its document type name, its SQL name and type.
struct Column {
  std::string Name;
  std::string QuarnType;
  std::string SqlName;
  std::string SqlType;
  bool operator==(const Column&) const = default;
};

//! The SQL type of a coordinate pair's column, which the loader's view splits
//! into a longitude and a latitude.
inline constexpr std::string_view CoordinateSqlType = "numeric[]";

//! The columns of a table. AddColumn keeps them in column order (filter
//! columns last, each group by name); a list given or appended as it stands
//! (a file's) keeps the order it was given in.
class ColumnSlice {
 public:
  using const_iterator = std::vector<Column>::const_iterator;

  ColumnSlice() = default;
  /// The columns in the order given.
  ColumnSlice(std::initializer_list<Column> columns);

  const_iterator begin() const { return columns_.begin(); }
  const_iterator end() const { return columns_.end(); }
  /// How many columns the list holds.
  size_t size() const { return columns_.size(); }
  /// Whether the list holds no column.
  bool empty() const { return columns_.empty(); }
  /// The column at position `i`.
  const Column& operator[](size_t i) const { return columns_[i]; }
  /// Whether both lists hold the same columns in the same order.
  bool operator==(const ColumnSlice& other) const { return columns_ == other.columns_; }

  /// Appends a column after the others, as it stands.
  void Append(Column column);
  /// Whether some column has exactly this Name.
  bool containsName(const std::string& name) const;

 private:
  friend class Table;

  // Inserts the column at its place in column order, or fails when a column
  // of its name exists.
  Status insert(const Column& column);
  // Appends the parent's columns in the parent's order, then sorts the list
  // into column order; stops at the first one whose name the list holds.
  Status appendParentColumns(const ColumnSlice& parent);
  void sort();

  std::vector<Column> columns_;
  // Whether the list is in column order: AddColumn and a completed copyParent
  // leave it so, copyParent's stop at a clash and columns given out of order
  // do not.
  bool ordered_ = true;
};

//! One table: its rows come from a collection through an aggregation pipeline.
class Table {
 public:
  std::string Name;
  std::string CollectionName;
  std::vector<Stage> Pipeline;
  ColumnSlice Columns;
  Table* Parent = nullptr;  // not owned, not written to the schema file

  /// Adds the column built by newColumn, or fails when the name is taken;
  /// keeps Columns in column order.
  Result<Column> AddColumn(const std::string& path, const std::string& quarnType);
  /// Completes a child table from its parent: the parent's columns and stages.
  /// Stops at the first parent column whose name the table holds already.
  Status copyParent();
  /// The name of the table at the top of the parent chain.
  std::string rootName() const;
  /// Appends {"$unwind": {"includeArrayIndex": index, "path": "$" + path}}.
  void addUnwind(const std::string& path, const std::string& indexColumn);
};

//! The tables of a database. AddTable keeps them in ascending byte order of
//! their names, which AddTable and Map rely on; tables appended as they stand
//! (a file's) keep the order they were appended in. Tables are held by
//! pointer so that Parent links survive insertions.
class TableSlice {
 public:
  using const_iterator = std::vector<std::unique_ptr<Table>>::const_iterator;

  const_iterator begin() const { return tables_.begin(); }
  const_iterator end() const { return tables_.end(); }
  /// How many tables the list holds.
  size_t size() const { return tables_.size(); }
  /// Whether the list holds no table.
  bool empty() const { return tables_.empty(); }
  /// The table at position `i`.
  const std::unique_ptr<Table>& operator[](size_t i) const { return tables_[i]; }

  /// Appends an empty table after the others and returns it.
  Table& Append();

 private:
  friend class Database;

  // Inserts a new table at its place in table order, or fails when a table
  // of that name exists.
  Result<Table*> insert(const std::string& name, const std::string& collectionName);
  // Drops the table of that name.
  void remove(const std::string& name);

  std::vector<std::unique_ptr<Table>> tables_;
};

//! The key strings of one index, in key order: a field path for an ascending
//! key ("loc"), "-" and the path for a descending one ("-age"), "$", the kind,
//! ":" and the path for a special one ("$2dsphere:loc").
using IndexKey = std::vector<std::string>;

//! One database of the schema: its name and its tables.
class Database {
 public:
  std::string Name;
  TableSlice Tables;

  /// Adds an empty table, or fails when a table of that name exists.
  Result<Table*> AddTable(const std::string& name, const std::string& collectionName);

  /// Maps one sampled collection to tables: a root table named after it, a
  /// child table per array, geo columns for arrays and documents under a 2d
  /// or 2dsphere index. `indexes` holds the keys of the collection's indexes
  /// ordered by index name. Sorts the model's type lists by count in place.
  /// Then completes the new tables from their parents and drops those without
  /// columns. A name clash ends the mapping with its error.
  Status Map(quarn::Collection& collection, const std::vector<IndexKey>& indexes);
};

}  // namespace qtools::relational

namespace qtools::quarnvorsk {

//! The root record of a schema file: the databases under the key "schema".
struct Schema {
  std::vector<relational::Database> Databases;
};

}  // namespace qtools::quarnvorsk
