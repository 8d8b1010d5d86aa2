// The loader's PostgreSQL database handle. Opening checks the connection URL
// and makes no connection; the first statement or quoting connects. Names
// and values are quoted by the client library on the connection, so the
// quoting follows the connection's encoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "quarnsql/ddl.h"

struct pg_conn;

namespace qtools::quarnsql {

//! One statement of a transaction: its text, and the text values bound to
//! $1, $2, ... (none for a statement without parameters).
struct Statement {
  std::string Sql;
  std::vector<std::string> Params;
};

class PgHandle : public Quoter {
 public:
  /// A handle for `url`, or the client's error when the URL is malformed.
  static Result<std::unique_ptr<PgHandle>> Open(const std::string& url);
  /// Closes the connection, if one was made.
  ~PgHandle() override;
  PgHandle(const PgHandle&) = delete;
  PgHandle& operator=(const PgHandle&) = delete;

  /// Executes one statement text without parameters; its result is not read.
  Status Exec(const std::string& sql);
  /// Runs the statements, in order, as one transaction in one round trip:
  /// every one takes effect when all succeed, none when one fails. A failure
  /// is the client's error for the statement that failed (as Exec gives it),
  /// with its position in `failed` (the number of statements when no
  /// statement is to blame: no connection, or a connection lost).
  Status Transaction(const std::vector<Statement>& statements, size_t& failed);
  /// Runs one query and returns the first column of every row, in server order.
  Result<std::vector<std::string>> QueryColumn(const std::string& sql);
  /// Runs one query with text parameters bound to $1, $2, ... and returns
  /// the server's refusal: empty when the query ran, else the server's own
  /// message (without severity, position or context). Fails with the
  /// client's error when the server could not be asked.
  Result<std::string> Refusal(const std::string& sql, const std::vector<std::string>& params);
  /// The schema that unqualified names are created in (the first schema of
  /// the search path that exists), quoted as an identifier; fails when the
  /// search path names no schema that exists.
  Result<std::string> CurrentSchema();

  Result<std::string> Identifier(std::string_view name) override;
  Result<std::string> Literal(std::string_view text) override;

 private:
  explicit PgHandle(std::string url) : url_(std::move(url)) {}
  // The live connection, made on first use (again after a failed attempt).
  Result<pg_conn*> connection();
  // Closes a connection that broke, or was left mid-transaction, and
  // returns its error.
  Error abandonConnection();

  std::string url_;
  pg_conn* conn_ = nullptr;
};

}  // namespace qtools::quarnsql
