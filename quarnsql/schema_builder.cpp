// The import job (see schema_builder.h).
#include "quarnsql/schema_builder.h"

#include <functional>
#include <optional>
#include <set>

#include "common/log/log.h"
#include "quarnsql/ddl.h"
#include "quarnsql/pg_handle.h"
#include "quarnsql/schema_check.h"

namespace qtools::quarnsql {
namespace {

// Asks the server to read each SQL type of the table as exactly a type name.
// The type is written into the statement as it is, so a column clause (NOT
// NULL, DEFAULT ...) or anything else past a type name must not get there;
// only the server's own parser knows every type name it accepts.
Status checkTypeNames(PgHandle& db, const relational::Table& table) {
  std::set<std::string> checked;
  for (const auto& c : table.Columns) {
    if (!checked.insert(c.SqlType).second) continue;
    // The server would see the type only up to a NUL, and the statement
    // would be cut there.
    Result<std::string> refusal = std::string("it holds a NUL character");
    if (c.SqlType.find('\0') == std::string::npos) refusal = db.Refusal("SELECT $1::regtype;", {c.SqlType});
    if (!refusal.ok()) return refusal.error();
    if (!refusal->empty()) {
      return Errorf("The SQL type %q of the %q column for the %q table is not a type name: %s", c.SqlType, c.Name,
                    table.Name, *refusal);
    }
  }
  return {};
}

// Runs `work` in one transaction: committed when it succeeds, rolled back
// when it fails, so that a failure leaves what was there before.
Status inTransaction(PgHandle& db, const std::function<Status()>& work) {
  if (Status s = db.Exec("BEGIN;"); !s.ok()) return s;
  if (Status s = work(); !s.ok()) {
    (void)db.Exec("ROLLBACK;");
    return s;
  }
  return db.Exec("COMMIT;");
}

// Replaces one table's foreign table and view in `schema`, the schema that
// the unqualified create statements land in, after checking its types.
Status replaceTable(PgHandle& db, const std::string& schema, const std::string& createTable,
                    const relational::Table& table) {
  auto foreignTable = ForeignTableName(db, table.Name);
  if (!foreignTable.ok()) return foreignTable.error();
  auto createView = CreateViewDDL(db, table);
  if (!createView.ok()) return createView.error();
  // Qualified, so that the drop never reaches a table of the same name in a
  // later schema of the search path.
  const std::string drop = format::Sprintf("DROP FOREIGN TABLE IF EXISTS %s.%s CASCADE;", schema, *foreignTable);
  return inTransaction(db, [&]() -> Status {
    if (Status s = checkTypeNames(db, table); !s.ok()) return s;
    for (const std::string& statement : {std::cref(drop), std::cref(createTable), std::cref(*createView)}) {
      if (Status s = db.Exec(statement); !s.ok()) return s;
    }
    return {};
  });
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
  std::optional<std::string> schema;  // asked for with the first table's statements
  for (const auto& database : databases) {
    for (const auto& table : database.Tables) {
      // A pipeline that JSON cannot hold ends the run before the table's log
      // line; the names are quoted on the connection, which is made only
      // after it, so a server that cannot be reached fails under that line.
      if (auto json = convertToJson(table->Pipeline); !json.ok()) return json.error();
      log::Logf(0, "creating table %s", table->Name);
      if (!schema) {
        auto current = (*db)->CurrentSchema();
        if (!current.ok()) return current.error();
        schema = std::move(*current);
      }
      auto createTable = CreateTableDDL(**db, database, *table);
      if (!createTable.ok()) return createTable.error();
      if (Status s = replaceTable(**db, *schema, *createTable, *table); !s.ok()) return s;
    }
  }
  return {};
}

}  // namespace qtools::quarnsql
