// The stand-in server's in-memory data (see store.h).
#include "testing/quarnd/store.h"

namespace qtools::testing {

namespace {

// The text of an index key's value inside a default index name.
std::string keyValueText(const bson::Value& v) {
  // Strings and numbers are written bare, so {loc: "2d"} gives "loc_2d" and {a: -1} gives "a_-1";
  // any other kind uses the general formatter.
  switch (v.kind()) {
    case bson::Kind::String:
      return v.as<std::string>();
    case bson::Kind::Int32:
      return std::to_string(v.as<int32_t>());
    case bson::Kind::Int64:
      return std::to_string(v.as<int64_t>());
    case bson::Kind::Double:
      return format::FormatFloat(v.as<double>());
    default:
      return bson::FormatValue(v);
  }
}

}  // namespace

// Fields in key order, each as name_value, joined by "_": {a: 1, b: -1} gives "a_1_b_-1"; an empty
// key gives an empty name.
std::string DefaultIndexName(const bson::D& key) {
  std::string name;
  for (const auto& e : key) {
    if (!name.empty()) name += "_";
    name += e.Name + "_" + keyValueText(e.Val);
  }
  return name;
}

// databases_[db] creates the database when missing; the "_id_" index is added only when the
// collection is created, so repeated calls never add it twice.
Collection& Store::Ensure(const std::string& db, const std::string& coll) {
  auto& collections = databases_[db].Collections;
  auto it = collections.find(coll);
  if (it != collections.end()) return it->second;
  Collection& created = collections[coll];
  created.Indexes.push_back(Index{"_id_", bson::D{{"_id", int32_t{1}}}});
  return created;
}

void Store::AddDocument(const std::string& db, const std::string& coll, bson::D doc) {
  Ensure(db, coll).Documents.push_back(std::move(doc));
}

Status Store::AddIndex(const std::string& db, const std::string& coll, std::string name, bson::D key) {
  // Checked before Ensure, so a rejected key leaves no new collection behind.
  if (key.empty()) return Errorf("index %q on %s.%s has an empty key", name, db, coll);
  if (name.empty()) name = DefaultIndexName(key);
  Collection& c = Ensure(db, coll);
  // Names are compared against every index, "_id_" included, so an index explicitly named "_id_"
  // is refused.
  for (const auto& index : c.Indexes) {
    if (index.Name == name) return Errorf("index %q already exists on %s.%s", name, db, coll);
  }
  c.Indexes.push_back(Index{std::move(name), std::move(key)});
  return {};
}

const Collection* Store::Find(const std::string& db, const std::string& coll) const {
  const Database* d = FindDatabase(db);
  if (d == nullptr) return nullptr;
  auto it = d->Collections.find(coll);
  return it == d->Collections.end() ? nullptr : &it->second;
}

Collection* Store::Find(const std::string& db, const std::string& coll) {
  // Reuses the const lookup; casting const away is allowed because the call came through a
  // non-const Store.
  return const_cast<Collection*>(static_cast<const Store*>(this)->Find(db, coll));
}

const Database* Store::FindDatabase(const std::string& db) const {
  auto it = databases_.find(db);
  return it == databases_.end() ? nullptr : &it->second;
}

}  // namespace qtools::testing
