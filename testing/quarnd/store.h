// The stand-in server's data: databases holding collections, each with its
// documents in insertion order and its index descriptions. Plain values, so a
// test can build one in code or load one from a data file (datafile.h) and hand
// it to the server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/bson/value.h"

namespace qtools::testing {

//! One index description: its name and its key document (field: 1, -1, "2d", "2dsphere", ...).
struct Index {
  std::string Name;
  bson::D Key;
};

//! One collection: documents in insertion order and indexes in creation order.
struct Collection {
  std::vector<bson::D> Documents;
  std::vector<Index> Indexes;
};

//! One database: its collections by name, ordered byte-wise.
struct Database {
  std::map<std::string, Collection> Collections;
};

//! Every database of a server, by name, ordered byte-wise.
class Store {
 public:
  /// The collection db.coll, created (with its "_id_" index, as every
  /// collection has one) when it does not exist yet.
  Collection& Ensure(const std::string& db, const std::string& coll);

  /// The database of that name, created empty when it does not exist yet.
  Database& EnsureDatabase(const std::string& db) { return databases_[db]; }

  /// Appends a document to db.coll, creating the collection when needed.
  void AddDocument(const std::string& db, const std::string& coll, bson::D doc);

  /// Adds an index to db.coll; an empty name is derived from the key
  /// ("loc_2d", "a_1_b_-1"). An error when the name is taken or the key is empty.
  Status AddIndex(const std::string& db, const std::string& coll, std::string name, bson::D key);

  /// The collection db.coll, or null when there is none.
  const Collection* Find(const std::string& db, const std::string& coll) const;
  Collection* Find(const std::string& db, const std::string& coll);

  /// The database of that name, or null.
  const Database* FindDatabase(const std::string& db) const;

  /// All databases, ordered by name.
  const std::map<std::string, Database>& Databases() const { return databases_; }

 private:
  std::map<std::string, Database> databases_;
};

/// The name a server gives an index on `key` when none is given: each field
/// and its value joined by "_" ("loc_2d", "a_1_b_-1").
std::string DefaultIndexName(const bson::D& key);

}  // namespace qtools::testing
