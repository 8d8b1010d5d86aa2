// The lazily connecting PostgreSQL handle (see pg_handle.h), on libpq.
#include "quarnsql/pg_handle.h"

#include <libpq-fe.h>

#include <optional>

namespace qtools::quarnsql {
namespace {

// The client's message without its trailing line end.
std::string trimmed(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

std::string connectionError(PGconn* conn) { return trimmed(conn ? PQerrorMessage(conn) : "out of memory"); }

// Takes a libpq-allocated text, or reports the connection's error.
Result<std::string> owned(PGconn* conn, char* text) {
  if (text == nullptr) return Error(connectionError(conn));
  std::string out = text;
  PQfreemem(text);
  return out;
}

}  // namespace

Result<std::unique_ptr<PgHandle>> PgHandle::Open(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (options == nullptr) {
    std::string message = error ? trimmed(error) : "out of memory";
    PQfreemem(error);
    return Error(message);
  }
  PQconninfoFree(options);
  return std::unique_ptr<PgHandle>(new PgHandle(url));
}

PgHandle::~PgHandle() { PQfinish(conn_); }

Result<PGconn*> PgHandle::connection() {
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return conn_;
  PQfinish(conn_);
  // Schema files are UTF-8: the statements are sent and quoted as such,
  // whatever the environment's client encoding says.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {url_.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    std::string message = connectionError(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    return Error(message);
  }
  // The server's notices ("... does not exist, skipping") are not the
  // loader's to show: standard error carries only its log lines.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  return conn_;
}

Status PgHandle::Exec(const std::string& sql) {
  auto conn = connection();
  if (!conn.ok()) return conn.error();
  PGresult* res = PQexec(*conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(res);
  PQclear(res);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
  return Error(connectionError(*conn));
}

Status PgHandle::Transaction(const std::vector<Statement>& statements, size_t& failed) {
  failed = statements.size();
  auto conn = connection();
  if (!conn.ok()) return conn.error();
  // Pipelined: every statement is sent before any result is read, and the
  // one synchronisation point at the end closes the implicit transaction
  // that holds them all, committed or, after a failure, rolled back. Each
  // statement is parsed on its own, so no text can hold a second statement.
  if (PQenterPipelineMode(*conn) != 1) return Error(connectionError(*conn));
  // A connection lost on the way is no statement's fault.
  auto lost = [&] {
    failed = statements.size();
    return abandonConnection();
  };
  for (const Statement& statement : statements) {
    std::vector<const char*> values;
    for (const auto& p : statement.Params) values.push_back(p.c_str());
    if (PQsendQueryParams(*conn, statement.Sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) != 1) {
      return lost();
    }
  }
  if (PQpipelineSync(*conn) != 1) return lost();

  // Each statement's results end with a null; the sync's result comes last.
  // A statement after a failed one is skipped and reports so.
  std::optional<Error> error;
  for (size_t index = 0; index <= statements.size();) {
    PGresult* res = PQgetResult(*conn);
    if (res == nullptr) {
      if (PQstatus(*conn) != CONNECTION_OK) return lost();
      ++index;
      continue;
    }
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_FATAL_ERROR && !error) {
      error = Error(trimmed(PQresultErrorMessage(res)));
      failed = index;
    }
    PQclear(res);
    if (PQstatus(*conn) != CONNECTION_OK) return lost();
    if (status == PGRES_PIPELINE_SYNC) break;
  }
  if (PQexitPipelineMode(*conn) != 1) return lost();
  if (error) return *error;
  return {};
}

Error PgHandle::abandonConnection() {
  // A connection that failed mid-transaction is in no state to reuse: the
  // server rolls back what it had, and the next statement connects anew.
  Error lost(connectionError(conn_));
  PQfinish(conn_);
  conn_ = nullptr;
  return lost;
}

Result<std::vector<std::string>> PgHandle::QueryColumn(const std::string& sql) {
  auto conn = connection();
  if (!conn.ok()) return conn.error();
  PGresult* res = PQexec(*conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    PQclear(res);
    return Error(connectionError(*conn));
  }
  std::vector<std::string> column;
  for (int row = 0; row < PQntuples(res); ++row) column.emplace_back(PQgetvalue(res, row, 0));
  PQclear(res);
  return column;
}

Result<std::string> PgHandle::Refusal(const std::string& sql, const std::vector<std::string>& params) {
  auto conn = connection();
  if (!conn.ok()) return conn.error();
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* res = PQexecParams(*conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
  const ExecStatusType status = PQresultStatus(res);
  // A refusal comes from a server that is still there; a lost connection
  // or a failed send is the client's error.
  std::string refusal;
  if (status == PGRES_FATAL_ERROR && PQstatus(*conn) == CONNECTION_OK) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    refusal = primary != nullptr ? primary : trimmed(PQresultErrorMessage(res));
  }
  PQclear(res);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || !refusal.empty()) return refusal;
  return Error(connectionError(*conn));
}

Result<std::string> PgHandle::CurrentSchema() {
  auto schema = QueryColumn("SELECT current_schema();");
  if (!schema.ok()) return schema.error();
  // The server answers null (read as empty) when no schema of the path exists.
  if (schema->empty() || schema->front().empty()) {
    return Errorf("no schema to create in: the search path names no schema that exists");
  }
  return Identifier(schema->front());
}

Result<std::string> PgHandle::Identifier(std::string_view name) {
  auto conn = connection();
  if (!conn.ok()) return conn.error();
  name = name.substr(0, name.find('\0'));
  return owned(*conn, PQescapeIdentifier(*conn, name.data(), name.size()));
}

Result<std::string> PgHandle::Literal(std::string_view text) {
  // The client library would cut the text at a NUL; refuse it rather than
  // store a shorter value.
  if (text.find('\0') != std::string_view::npos) {
    return Errorf("the value %q holds a NUL character, which PostgreSQL text cannot carry", text);
  }
  auto conn = connection();
  if (!conn.ok()) return conn.error();
  return owned(*conn, PQescapeLiteral(*conn, text.data(), text.size()));
}

}  // namespace qtools::quarnsql
