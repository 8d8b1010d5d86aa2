// The import job (see schema_builder.h).
#include "quarnsql/schema_builder.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "common/log/log.h"
#include "quarnsql/ddl.h"
#include "quarnsql/pg_handle.h"
#include "quarnsql/schema_check.h"

namespace qtools::quarnsql {
namespace {

// The table's SQL types, each once, in column order.
std::vector<std::string> distinctTypes(const relational::Table& table) {
  std::vector<std::string> types;
  std::set<std::string> seen;
  for (const auto& c : table.Columns) {
    if (seen.insert(c.SqlType).second) types.push_back(c.SqlType);
  }
  return types;
}

// "SELECT $1::regtype, ..., $n::regtype;": the server reads each bound
// value as exactly a type name.
std::string typeCheckQuery(size_t types) {
  std::string sql = "SELECT ";
  for (size_t i = 1; i <= types; ++i) sql += format::Sprintf("%s$%d::regtype", i > 1 ? ", " : "", i);
  return sql + ";";
}

// Whether the type holds "--", "/*" or a line break outside double-quoted
// identifiers. Scanning to the end is enough: an unterminated quote is the
// server's to refuse.
bool holdsCommentOrLineBreak(std::string_view type) {
  // A doubled quote inside an identifier closes and reopens it at once.
  bool quoted = false;
  for (size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    const char next = i + 1 < type.size() ? type[i + 1] : '\0';
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '\n' || c == '\r' || (c == '-' && next == '-') || (c == '/' && next == '*'))) {
      return true;
    }
  }
  return false;
}

// Why the type is refused before the server is asked, or nothing.
std::optional<std::string> refusalBeforeAsking(const std::string& type) {
  // The server would see the type only up to a NUL, and the statement
  // would be cut there.
  if (type.find('\0') != std::string::npos) return "it holds a NUL character";
  // The server's type reader skips a comment, but in the statement it would
  // swallow the rest of the column's line; no type name spans lines.
  if (holdsCommentOrLineBreak(type)) return "it holds a comment or a line break";
  return std::nullopt;
}

// Asks the server, type by type in column order, to read each SQL type of
// the table as exactly a type name, and words the first refusal. The type
// is written into the statement as it is, so a column clause (NOT NULL,
// DEFAULT ...) or anything else past a type name must not get there; only
// the server's own parser knows every type name it accepts.
Status firstRefusedType(PgHandle& db, const relational::Table& table) {
  for (const std::string& type : distinctTypes(table)) {
    const std::optional<std::string> early = refusalBeforeAsking(type);
    Result<std::string> refusal = early ? Result<std::string>(*early) : db.Refusal("SELECT $1::regtype;", {type});
    if (!refusal.ok()) return refusal.error();
    if (!refusal->empty()) {
      const auto& column = *std::find_if(table.Columns.begin(), table.Columns.end(),
                                         [&](const relational::Column& c) { return c.SqlType == type; });
      return Errorf("The SQL type %q of the %q column for the %q table is not a type name: %s", type, column.Name,
                    table.Name, *refusal);
    }
  }
  return {};
}

// Replaces one table's foreign table and view in `schema`, the schema that
// the unqualified create statements land in, after the server has checked
// its types: all in one transaction and one round trip, so that a failure
// leaves what was there before.
Status replaceTable(PgHandle& db, const std::string& schema, const std::string& createTable,
                    const relational::Table& table) {
  auto foreignTable = ForeignTableName(db, table.Name);
  if (!foreignTable.ok()) return foreignTable.error();
  auto createView = CreateViewDDL(db, table);
  if (!createView.ok()) return createView.error();
  std::vector<std::string> types = distinctTypes(table);
  // A type refused before the server is asked ends the table here; the
  // check type by type names it, or a server refusal before it.
  if (std::any_of(types.begin(), types.end(), [](const auto& t) { return refusalBeforeAsking(t).has_value(); })) {
    return firstRefusedType(db, table);
  }
  // Qualified, so that the drop never reaches a table of the same name in a
  // later schema of the search path.
  const std::string drop = format::Sprintf("DROP FOREIGN TABLE IF EXISTS %s.%s CASCADE;", schema, *foreignTable);
  const std::string check = typeCheckQuery(types.size());
  size_t failed = 0;
  Status s = db.Transaction({{check, std::move(types)}, {drop, {}}, {createTable, {}},
                             {std::move(*createView), {}}},
                            failed);
  // The server stops at the first type it refuses, whichever that is; asked
  // again type by type, it names the first in column order.
  if (!s.ok() && failed == 0) {
    if (Status refused = firstRefusedType(db, table); !refused.ok()) return refused;
  }
  return s;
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
      auto pipelineJson = convertToJson(table->Pipeline);
      if (!pipelineJson.ok()) return pipelineJson.error();
      log::Logf(0, "creating table %s", table->Name);
      if (!schema) {
        auto current = (*db)->CurrentSchema();
        if (!current.ok()) return current.error();
        schema = std::move(*current);
      }
      auto createTable = CreateTableDDL(**db, database, *table, *pipelineJson);
      if (!createTable.ok()) return createTable.error();
      if (Status s = replaceTable(**db, *schema, *createTable, *table); !s.ok()) return s;
    }
  }
  return {};
}

}  // namespace qtools::quarnsql
