// Import of a schema of 1,000 tables into a throwaway PostgreSQL server: the
// loader against psql running the same statements (the type checks among
// them), with the same transactions (one per table), from a file in one
// session. Both replace tables that exist already, as a repeated import does.
#include <benchmark/benchmark.h>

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

namespace {

using namespace qtools;
namespace bson = quarnlink::bson;

constexpr int kTables = 1000;

// Discards what the loader logs: 1,000 "creating table" lines per run.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// One database of kTables tables: root tables with an object id, scalars and
// a coordinate pair, every other one with a child table that unwinds an array.
quarnvorsk::Schema makeSchema() {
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
  std::string dir, schemaPath, sqlPath, url;

 private:
  Fixture() {
    auto started = testing::PgCluster::Start();
    if (!started.ok()) {
      std::cerr << started.error().Message() << "\n";
      std::abort();
    }
    cluster = std::move(*started);
    std::string pattern = std::filesystem::temp_directory_path().string() + "/import-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    url = format::Sprintf("postgresql://%s:%s@127.0.0.1:%d/%s?sslmode=disable", cluster->User(),
                          cluster->Password(), cluster->Port(), cluster->User());

    quarnvorsk::Schema schema = makeSchema();
    auto text = relational::WriteSchemaFile(schema);
    if (!text.ok()) std::abort();
    schemaPath = dir + "/schema.yml";
    std::ofstream(schemaPath) << *text;
    writeSqlFile(schema);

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
  ~Fixture() { std::filesystem::remove_all(dir); }

  // The loader's statements for the schema, in its order and transactions.
  void writeSqlFile(const quarnvorsk::Schema& schema) {
    auto db = quarnsql::PgHandle::Open(url);
    if (!db.ok()) std::abort();
    auto currentSchema = (*db)->CurrentSchema();
    if (!currentSchema.ok()) std::abort();
    std::ofstream sql(sqlPath = dir + "/import.sql");
    sql << "SELECT current_schema();\n";
    for (const auto& database : schema.Databases) {
      for (const auto& table : database.Tables) {
        auto foreignTable = quarnsql::ForeignTableName(**db, table->Name);
        auto createTable = quarnsql::CreateTableDDL(**db, database, *table);
        auto createView = quarnsql::CreateViewDDL(**db, *table);
        if (!foreignTable.ok() || !createTable.ok() || !createView.ok()) std::abort();
        sql << "BEGIN;\n";
        std::set<std::string> types;
        for (const auto& c : table->Columns) {
          auto type = (*db)->Literal(c.SqlType);
          if (!type.ok()) std::abort();
          if (types.insert(*type).second) sql << "SELECT " << *type << "::regtype;\n";
        }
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

void BM_PsqlImport(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const std::string command = format::Sprintf(
      "PGPASSWORD=%s PGCLIENTENCODING=UTF8 %s/psql -X -q -v ON_ERROR_STOP=1 "
      "'host=127.0.0.1 port=%d user=%s dbname=%s sslmode=disable' -f %s >/dev/null 2>&1",
      f.cluster->Password(), testing::PgBinDir(), f.cluster->Port(), f.cluster->User(), f.cluster->User(),
      f.sqlPath);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
  }
  state.counters["tables"] = kTables;
}

// Wall time: psql's work happens in a child process.
BENCHMARK(BM_LoaderImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_ReadSchemaFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsqlImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
