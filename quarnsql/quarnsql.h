// The loader's command line: the root flags --help and --version and the
// commands import, drop and list, each with the connection options and a
// user name. Execute parses a command line, runs the selected command and
// answers help and version.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/flags/flags.h"

namespace qtools::quarnsql {

//! The connection options of every command; accepted after the command word.
struct CommonOptions {
  std::string Hostname;  //!< --host/-h: host, IPv6 literal (bare or bracketed) or socket folder; "localhost"
  int64_t Port = 0;      //!< --port/-p: server port; 27032
  std::string Password;  //!< --password/-W: prompted for when empty

  /// "postgresql://user:password@host:port/user?sslmode=disable" with every
  /// component percent-encoded (a bracketed IPv6 literal without its
  /// brackets); prompts for the password when it is empty and keeps the
  /// answer, or fails when the password cannot be read.
  Result<std::string> PostgresUrl(const std::string& username);
};

struct ImportCommandPositionalArgs {
  std::string Username;            //!< database user, and the database's name
  std::vector<std::string> Files;  //!< schema files, at least one
};

//! import: creates the foreign tables and views of the schema files.
class ImportCommand : public flags::Commander {
 public:
  CommonOptions Common;
  ImportCommandPositionalArgs Args;
  /// Builds the URL (may prompt) and runs the import; `args` is ignored.
  Status Execute(const std::vector<std::string>& args) override;
};

struct DropCommandPositionalArgs {
  std::string Username;             //!< database user, and the database's name
  std::vector<std::string> Tables;  //!< tables whose foreign tables (with views) are dropped
};

//! drop: drops named foreign tables, or with --all those of every view, in the current schema.
class DropCommand : public flags::Commander {
 public:
  CommonOptions Common;
  bool All = false;  //!< --all
  DropCommandPositionalArgs Args;
  /// Builds the URL (may prompt) and drops in one statement, every name
  /// qualified with the current schema; `args` is ignored.
  Status Execute(const std::vector<std::string>& args) override;
};

struct ListCommandPositionalArgs {
  std::string Username;  //!< database user, and the database's name
};

//! list: prints the names of the views of the current schema (where import
//! creates them: public unless the search path names an earlier schema that
//! exists), one per line.
class ListCommand : public flags::Commander {
 public:
  CommonOptions Common;
  ListCommandPositionalArgs Args;
  std::ostream* Out = &std::cout;  //!< where the names go
  /// Builds the URL (may prompt) and prints the view names; `args` is ignored.
  Status Execute(const std::vector<std::string>& args) override;
};

//! The root record of the command line.
struct Options {
  bool Help = false;     //!< --help
  bool Version = false;  //!< --version
  ImportCommand Import;
  DropCommand Drop;
  ListCommand List;
};

/// Parses the arguments after the program path and runs the selected
/// command. With --help the help text, else with --version the version
/// block, is written to standard output and no command runs.
Status Execute(const std::vector<std::string>& args);

}  // namespace qtools::quarnsql
