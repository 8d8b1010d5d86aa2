// Schema inference benchmarks: folding sampled documents into a type model
// (decoded first, or read in place from their bytes) and mapping it,
// writing and reading a large schema file, and the cost per item of growing
// the ordered table and column lists.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "common/bson/codec.h"
#include "common/bson/view.h"
#include "quarnvorsk/relational/relational.h"
#include "quarnvorsk/relational/schema_file.h"

namespace {

namespace bson = qtools::bson;
namespace relational = qtools::relational;
namespace quarn = qtools::quarn;
using bson::D;

// One document of a customer collection: about twenty fields with nested
// documents, arrays of documents, arrays of arrays, a coordinate pair and
// fields whose type varies from document to document.
D customer(std::mt19937& rng, int i) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  bson::ObjectId id;
  for (auto& b : id.Bytes) b = static_cast<uint8_t>(rng());
  bson::Array orders;
  for (int k = pick(4); k > 0; --k) {
    bson::Array items;
    for (int j = pick(3) + 1; j > 0; --j) items.push_back(D{{"sku", "S" + std::to_string(pick(1000))}, {"n", int32_t{j}}});
    orders.push_back(D{{"orderId", int64_t{i} * 10 + k},
                       {"total", pick(100) * 1.25},
                       {"items", std::move(items)},
                       {"shipped", pick(2) == 0 ? bson::Value(bson::DateTime{int64_t{i} * 1000}) : bson::Value()}});
  }
  D doc{
      {"_id", id},
      {"name", "Customer " + std::to_string(i)},
      {"email", "c" + std::to_string(i) + "@example.org"},
      {"age", pick(10) == 0 ? bson::Value("unknown") : bson::Value(int32_t{18 + pick(60)})},
      {"score", pick(1000) / 7.0},
      {"active", pick(2) == 0},
      {"created", bson::DateTime{int64_t{i} * 86400000}},
      {"tags", bson::Array{"t" + std::to_string(pick(5)), "t" + std::to_string(pick(5))}},
      {"address", D{{"street", "Main " + std::to_string(i)},
                    {"city", pick(2) == 0 ? "Oslo" : "Bergen"},
                    {"zip", pick(3) == 0 ? bson::Value("0" + std::to_string(pick(999))) : bson::Value(int32_t{pick(9999)})},
                    {"geo", D{{"type", "Point"}, {"coordinates", bson::Array{pick(90) * 1.0, pick(90) * 1.0}}}}}},
      {"orders", std::move(orders)},
      {"prefs", D{{"lang", "no"}, {"flags", bson::Array{true, false}}, {"tz", int32_t{1}}}},
      {"rating", int64_t{pick(5)}},
      {"matrix", bson::Array{bson::Array{int32_t{1}, int32_t{2}}, bson::Array{int32_t{3}}}},
      {"loc", bson::Array{pick(180) - 90.0, pick(360) - 180.0}},
      {"version", int32_t{1 + pick(3)}},
      {"source", pick(4) == 0 ? bson::Value(bson::Null{}) : bson::Value("web")},
      {"meta", D{{"a", D{{"b", D{{"c", int32_t{i}}}}}}}},
      {"avatar", bson::Binary{0x00, "png"}},
  };
  if (pick(3) == 0) doc.push_back({"notes", "note " + std::to_string(i)});
  if (pick(5) == 0) doc.push_back({"phone", bson::Array{"+47 1", "+47 2"}});
  else doc.push_back({"phone", "+47 " + std::to_string(pick(99999))});
  return doc;
}

const std::vector<relational::IndexKey> kCustomerIndexes = {{"_id"}, {"$2dsphere:address.geo"}, {"$2d:loc"}};

void BM_FoldAndMapCollection(benchmark::State& state) {
  std::mt19937 rng(42);
  std::vector<D> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(customer(rng, i));
  for (auto _ : state) {
    quarn::Collection coll("customers");
    for (const auto& d : docs) coll.IncludeSample(d);
    relational::Database db;
    auto s = db.Map(coll, kCustomerIndexes);
    if (!s.ok()) state.SkipWithError(s.error().Message().c_str());
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
}
BENCHMARK(BM_FoldAndMapCollection)->Unit(benchmark::kMillisecond);

// A sample of 1000 customer documents as the server sends them: BSON bytes.
std::vector<std::string> encodedCustomers() {
  std::mt19937 rng(42);
  std::vector<std::string> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(bson::Marshal(customer(rng, i)));
  return docs;
}

// Folding a sample by decoding every document into a bson::D first.
void BM_FoldSampleDecoded(benchmark::State& state) {
  const auto docs = encodedCustomers();
  for (auto _ : state) {
    quarn::Collection coll("customers");
    for (const auto& bytes : docs) {
      auto doc = bson::Unmarshal(bytes);
      if (!doc.ok()) state.SkipWithError(doc.error().Message().c_str());
      coll.IncludeSample(*doc);
    }
    benchmark::DoNotOptimize(coll);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
}
BENCHMARK(BM_FoldSampleDecoded)->Unit(benchmark::kMillisecond);

// Folding the same sample where it lies in the bytes, after the checks.
void BM_FoldSampleInPlace(benchmark::State& state) {
  const auto docs = encodedCustomers();
  for (auto _ : state) {
    quarn::Collection coll("customers");
    for (const auto& bytes : docs) {
      auto doc = bson::View(bytes);
      if (!doc.ok()) state.SkipWithError(doc.error().Message().c_str());
      coll.IncludeSample(*doc);
    }
    benchmark::DoNotOptimize(coll);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
}
BENCHMARK(BM_FoldSampleInPlace)->Unit(benchmark::kMillisecond);

// A schema of `tables` tables: every fourth a child table with a stage, and
// ten columns each.
qtools::quarnvorsk::Schema bigSchema(int tables) {
  qtools::quarnvorsk::Schema schema;
  relational::Database& db = schema.Databases.emplace_back();
  db.Name = "bench";
  for (int i = 0; i < tables; ++i) {
    relational::Table* t = *db.AddTable("coll" + std::to_string(i), "coll" + std::to_string(i / 4 * 4));
    if (i % 4 != 0) t->addUnwind("items" + std::to_string(i % 4), "items_idx");
    for (const char* type : {"bson.ObjectId", "string", "int", "int64", "float64", "bool", "date", "[]uint8",
                             "geo.2darray", "quarn.Filter"}) {
      (void)t->AddColumn(std::string("field.") + type, type);
    }
  }
  return schema;
}

void BM_WriteSchemaFile(benchmark::State& state) {
  const auto schema = bigSchema(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = relational::WriteSchemaFile(schema);
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteSchemaFile)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ReadSchemaFile(benchmark::State& state) {
  const std::string text = *relational::WriteSchemaFile(bigSchema(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto schema = relational::ReadSchemaFile(text);
    if (!schema.ok()) state.SkipWithError(schema.error().Message().c_str());
    benchmark::DoNotOptimize(schema->Schema.Databases.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadSchemaFile)->Arg(1000)->Unit(benchmark::kMillisecond);

// Names "name000000" ... in ascending order, or shuffled.
std::vector<std::string> names(int64_t n, bool shuffled) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    out.push_back("name" + std::string(6 - digits.size(), '0') + digits);
  }
  if (shuffled) std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

// Per column: AddColumn into a table of range(0) columns, in ascending name
// order (as the mapping adds them) or shuffled (range(1) = 1).
void BM_AddColumn(benchmark::State& state) {
  const auto columnNames = names(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    relational::Table t;
    for (const auto& n : columnNames) (void)t.AddColumn(n, "string");
    (void)t.AddColumn("filter", "quarn.Filter");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddColumn)->ArgsProduct({{100, 10000}, {0, 1}});

// Per table: AddTable into a database of range(0) tables.
void BM_AddTable(benchmark::State& state) {
  const auto tableNames = names(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    relational::Database db;
    for (const auto& n : tableNames) (void)db.AddTable(n, n);
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddTable)->ArgsProduct({{100, 10000}, {0, 1}});

// Per collection: Map of range(0) small collections (a root and a child
// table each) into one database, in name order as a generator run over a
// large database maps them.
void BM_MapCollections(benchmark::State& state) {
  const auto collectionNames = names(state.range(0), false);
  std::vector<quarn::Collection> models;
  for (const auto& n : collectionNames) {
    quarn::Collection& c = models.emplace_back(n);
    c.IncludeSample(D{{"_id", int32_t{1}}, {"name", "x"}, {"tags", bson::Array{"a", "b"}}});
  }
  for (auto _ : state) {
    relational::Database db;
    for (auto& m : models) (void)db.Map(m, {{"_id"}});
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapCollections)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
