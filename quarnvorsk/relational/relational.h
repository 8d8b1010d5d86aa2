// The relational records of a schema: databases, their tables (each with the
// aggregation pipeline that produces its rows from a collection) and the
// tables' columns. The mapping builds them, the generator writes them as the
// schema file, the loader reads them back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "quarnlink/bson/value.h"
#include "quarnvorsk/quarn/quarn.h"

namespace qtools::relational {

//! One aggregation stage: text keys to values (a text, or again a map). A
//! stage written as null in a schema file stays null (no value).
using Stage = std::optional<quarnlink::bson::D>;

//! One column: a document path, its document type name, its SQL name and type.
struct Column {
  std::string Name;
  std::string QuarnType;
  std::string SqlName;
  std::string SqlType;
  bool operator==(const Column&) const = default;
};

//! The columns of a table, kept in column order: filter columns last, then by name.
class ColumnSlice : public std::vector<Column> {
 public:
  using std::vector<Column>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  void Sort();
  /// Whether some column has exactly this Name.
  bool containsName(const std::string& name) const;

 private:
  friend class Table;
  // Whether the list is known to be in column order: Sort and AddColumn leave
  // it so, copyParent's stop at a clash does not. A list filled by hand
  // counts as ordered; call Sort after filling it out of order.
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

//! The tables of a database, kept in ascending byte order of their names.
//! Tables are held by pointer so that Parent links survive re-sorting.
class TableSlice : public std::vector<std::unique_ptr<Table>> {
 public:
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  void Sort();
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
