// The import job (see schema_builder.h).
#include "quarnsql/schema_builder.h"

#include "common/log/log.h"
#include "quarnsql/ddl.h"
#include "quarnsql/pg_handle.h"
#include "quarnsql/schema_check.h"

namespace qtools::quarnsql {
namespace {

// Replaces one table's foreign table and view. The three statements run in
// one transaction, so a failure leaves the earlier definitions in place.
Status replaceTable(PgHandle& db, const std::string& createTable, const relational::Table& table) {
  auto foreignTable = ForeignTableName(db, table.Name);
  if (!foreignTable.ok()) return foreignTable.error();
  auto createView = CreateViewDDL(db, table);
  if (!createView.ok()) return createView.error();

  if (Status s = db.Exec("BEGIN;"); !s.ok()) return s;
  for (const std::string& statement :
       {format::Sprintf("DROP FOREIGN TABLE IF EXISTS %s CASCADE;", *foreignTable), createTable, *createView}) {
    if (Status s = db.Exec(statement); !s.ok()) {
      (void)db.Exec("ROLLBACK;");
      return s;
    }
  }
  return db.Exec("COMMIT;");
}

}  // namespace

Status SchemaBuilder::Build() {
  std::vector<relational::Database> databases;
  for (const std::string& file : Files) {
    auto schema = ReadVorsk(file);
    if (!schema.ok()) return schema.error();
    for (auto& database : schema->Databases) databases.push_back(std::move(database));
  }

  auto db = PgHandle::Open(PgUrl);
  if (!db.ok()) return db.error();
  for (const auto& database : databases) {
    for (const auto& table : database.Tables) {
      // A pipeline that JSON cannot hold ends the run before the table's log
      // line; the names are quoted on the connection, which is made only
      // after it, so a server that cannot be reached fails under that line.
      if (auto json = convertToJson(table->Pipeline); !json.ok()) return json.error();
      log::Logf(0, "creating table %s", table->Name);
      auto createTable = CreateTableDDL(**db, database, *table);
      if (!createTable.ok()) return createTable.error();
      if (Status s = replaceTable(**db, *createTable, *table); !s.ok()) return s;
    }
  }
  return {};
}

}  // namespace qtools::quarnsql
