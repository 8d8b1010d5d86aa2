// Import of a schema of 1,000 tables into a throwaway PostgreSQL server: the
// loader against psql running the same statements (the type checks among
// them) one by one, with the same transactions (one per table), from a file
// in one session. Both replace tables that exist already, as a repeated
// import does, measured apart and in alternation. And the memory that reading a schema file of 2.4 MB takes at
// its peak and keeps, counted by the allocator below.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <streambuf>

#include "common/format/format.h"
#include "common/log/log.h"
#include "quarnsql/ddl.h"
#include "quarnsql/pg_handle.h"
#include "quarnsql/schema_builder.h"
#include "quarnsql/schema_check.h"
#include "quarnvorsk/relational/schema_file.h"
#include "testing/pg/pg.h"
#include "testing/tmpdir/tmpdir.h"

namespace {

using namespace qtools;
namespace bson = qtools::bson;

constexpr int kTables = 1000;

// The bytes the program holds through operator new, now and at most since
// the last reset.
std::atomic<size_t> heapNow{0}, heapPeak{0};

void countAllocation(void* p) {
  const size_t now = heapNow += malloc_usable_size(p);
  size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}

void countRelease(void* p) { heapNow -= malloc_usable_size(p); }

}  // namespace

// The replacements below allocate with malloc and release with free, which
// the compiler cannot see pair up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  countAllocation(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  countRelease(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

// Discards what the loader logs: 1,000 "creating table" lines per run.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// One database of kTables tables: root tables with an object id, scalars and
// a coordinate pair, every other one with a child table that unwinds an
// array; `extraColumns` more scalar columns in each table, nested a level.
quarnvorsk::Schema makeSchema(int extraColumns) {
  quarnvorsk::Schema schema;
  relational::Database db;
  db.Name = "bench";
  for (int i = 0; i < kTables; ++i) {
    const bool child = i % 2 == 1;
    const std::string collection = format::Sprintf("coll%d", child ? i - 1 : i);
    auto table = db.AddTable(child ? collection + "_items" : collection, collection);
    if (!table.ok()) std::abort();
    for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
             {"_id", "bson.ObjectId"}, {"name", "string"}, {"addr.city", "string"}, {"addr.zip", "int"},
             {"score", "float64"}, {"active", "bool"}, {"created", "date"}, {"loc", "geo.2darray"}}) {
      if (!(*table)->AddColumn(path, type).ok()) std::abort();
    }
    for (int c = 0; c < extraColumns; ++c) {
      if (!(*table)->AddColumn(format::Sprintf("details.field%02d", c), c % 2 ? "int" : "string").ok()) std::abort();
    }
    if (child) {
      if (!(*table)->AddColumn("items", "string").ok() || !(*table)->AddColumn("items_idx", "int").ok()) std::abort();
      (*table)->addUnwind("items", "items_idx");
    }
  }
  schema.Databases.push_back(std::move(db));
  return schema;
}

class Fixture {
 public:
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }

  std::unique_ptr<testing::PgCluster> cluster;
  testing::TempDir dir;
  std::string schemaPath, largeSchemaPath, sqlPath, url;

 private:
  Fixture() {
    auto started = testing::PgCluster::Start();
    if (!started.ok()) {
      std::cerr << started.error().Message() << "\n";
      std::abort();
    }
    cluster = std::move(*started);
    dir = testing::TempDir("import-bench");
    url = format::Sprintf("postgresql://%s:%s@127.0.0.1:%d/%s?sslmode=disable", cluster->User(),
                          cluster->Password(), cluster->Port(), cluster->User());

    quarnvorsk::Schema schema = makeSchema(0);
    auto text = relational::WriteSchemaFile(schema);
    if (!text.ok()) std::abort();
    schemaPath = dir.Path("schema.yml");
    std::ofstream(schemaPath) << *text;
    writeSqlFile(schema);
    // 2.4 MB: the size the generator writes for 1,000 collections of
    // realistic documents.
    auto large = relational::WriteSchemaFile(makeSchema(16));
    if (!large.ok()) std::abort();
    largeSchemaPath = dir.Path("large.yml");
    std::ofstream(largeSchemaPath) << *large;

    // A first import, so that every measured run replaces existing tables.
    quarnsql::SchemaBuilder builder;
    builder.PgUrl = url;
    builder.Files = {schemaPath};
    NullBuffer discard;
    std::ostream sink(&discard);
    log::Init();
    log::ProcessLogger().SetWriter(sink);
    Status s = builder.Build();
    log::ProcessLogger().SetWriter(std::cerr);
    if (!s.ok()) {
      std::cerr << s.error().Message() << "\n";
      std::abort();
    }
  }
  // The loader's statements for the schema, in its order and transactions.
  void writeSqlFile(const quarnvorsk::Schema& schema) {
    auto db = quarnsql::PgHandle::Open(url);
    if (!db.ok()) std::abort();
    auto currentSchema = (*db)->CurrentSchema();
    if (!currentSchema.ok()) std::abort();
    std::ofstream sql(sqlPath = dir.Path("import.sql"));
    sql << "SELECT current_schema();\n";
    for (const auto& database : schema.Databases) {
      for (const auto& table : database.Tables) {
        auto foreignTable = quarnsql::ForeignTableName(**db, table->Name);
        auto pipelineJson = quarnsql::convertToJson(table->Pipeline);
        if (!pipelineJson.ok()) std::abort();
        auto createTable = quarnsql::CreateTableDDL(**db, database, *table, *pipelineJson);
        auto createView = quarnsql::CreateViewDDL(**db, *table);
        if (!foreignTable.ok() || !createTable.ok() || !createView.ok()) std::abort();
        sql << "BEGIN;\n";
        std::set<std::string> types;
        std::string check;
        for (const auto& c : table->Columns) {
          auto type = (*db)->Literal(c.SqlType);
          if (!type.ok()) std::abort();
          if (types.insert(*type).second) check += (check.empty() ? "SELECT " : ", ") + *type + "::regtype";
        }
        sql << check << ";\n";
        sql << "DROP FOREIGN TABLE IF EXISTS " << *currentSchema << "." << *foreignTable << " CASCADE;\n"
            << *createTable << "\n"
            << *createView << ";\n"
            << "COMMIT;\n";
      }
    }
  }
};

void BM_LoaderImport(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  NullBuffer discard;
  std::ostream sink(&discard);
  log::Init();
  log::ProcessLogger().SetWriter(sink);
  for (auto _ : state) {
    quarnsql::SchemaBuilder builder;
    builder.PgUrl = f.url;
    builder.Files = {f.schemaPath};
    Status s = builder.Build();
    if (!s.ok()) state.SkipWithError(s.error().Message().c_str());
  }
  log::ProcessLogger().SetWriter(std::cerr);
  state.counters["tables"] = kTables;
}

// The loader's share that involves no server: reading and checking the file.
void BM_ReadSchemaFile(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) {
    auto schema = quarnsql::ReadVorsk(f.schemaPath);
    if (!schema.ok()) state.SkipWithError(schema.error().Message().c_str());
    benchmark::DoNotOptimize(schema);
  }
}

// Reading and checking a schema file of 2.4 MB: the heap at its peak and
// what the schema it returns keeps, each against the file's size.
void BM_ReadSchemaFileMemory(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const double fileBytes = static_cast<double>(std::filesystem::file_size(f.largeSchemaPath));
  size_t peak = 0, kept = 0;
  for (auto _ : state) {
    const size_t before = heapNow.load();
    heapPeak = before;
    auto schema = quarnsql::ReadVorsk(f.largeSchemaPath);
    if (!schema.ok()) state.SkipWithError(schema.error().Message().c_str());
    peak = heapPeak.load() - before;
    kept = heapNow.load() - before;
    benchmark::DoNotOptimize(schema);
  }
  state.counters["file_MB"] = fileBytes / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_file"] = static_cast<double>(peak) / fileBytes;
  state.counters["kept_per_file"] = static_cast<double>(kept) / fileBytes;
}

std::string psqlCommand(const Fixture& f) {
  return format::Sprintf(
      "PGPASSWORD=%s PGCLIENTENCODING=UTF8 %s/psql -X -q -v ON_ERROR_STOP=1 "
      "'host=127.0.0.1 port=%d user=%s dbname=%s sslmode=disable' -f %s >/dev/null 2>&1",
      f.cluster->Password(), testing::PgBinDir(), f.cluster->Port(), f.cluster->User(), f.cluster->User(),
      f.sqlPath);
}

void BM_PsqlImport(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const std::string command = psqlCommand(f);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
  }
  state.counters["tables"] = kTables;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The loader and psql in alternation, so that both meet the same load on
// the machine: the median of the pairs' wall-time ratios (loader / psql).
void BM_LoaderOverPsql(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const std::string command = psqlCommand(f);
  NullBuffer discard;
  std::ostream sink(&discard);
  log::Init();
  log::ProcessLogger().SetWriter(sink);
  std::vector<double> loaderMs, psqlMs, ratios;
  auto millisSince = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    quarnsql::SchemaBuilder builder;
    builder.PgUrl = f.url;
    builder.Files = {f.schemaPath};
    if (Status s = builder.Build(); !s.ok()) state.SkipWithError(s.error().Message().c_str());
    loaderMs.push_back(millisSince(start));
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
    psqlMs.push_back(millisSince(start));
    ratios.push_back(loaderMs.back() / psqlMs.back());
  }
  log::ProcessLogger().SetWriter(std::cerr);
  state.counters["loader_ms"] = median(loaderMs);
  state.counters["psql_ms"] = median(psqlMs);
  state.counters["ratio"] = median(ratios);
}

// Wall time: psql's work happens in a child process.
BENCHMARK(BM_LoaderImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_ReadSchemaFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSchemaFileMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PsqlImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_LoaderOverPsql)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
