// The shared tool options: the option groups of the tool library and the
// record that holds them together with the command-line parser built over
// them. The program entry owns the record and completes it after parsing;
// every layer below reads it as const.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/flags/flags.h"
#include "common/log/log.h"

namespace qtools::options {

//! The tool library's own version, shown by ToolOptions::PrintVersion.
inline constexpr std::string_view ToolsVersion = "3.2.4";

//! "general options": help and version.
struct General {
  bool Help = false;
  bool Version = false;
};

//! "verbosity options": --verbose (counted) and --quiet.
struct Verbosity : log::VerbosityLevel {
  flags::Handler SetVerbosity;  //!< receives each --verbose value; bound by New
  bool Quiet = false;
  int64_t VLevel = 0;  //!< the counted level; not an option

  int64_t Level() const override { return VLevel; }
  bool IsQuiet() const override { return Quiet; }
};

//! "connection options": where the server is.
struct Connection {
  std::string Host;
  std::string Port;
};

//! "kerberos options": GSSAPI service name and host name.
struct Kerberos {
  std::string Service;
  std::string ServiceHost;
};

//! "ssl options": TLS settings.
struct SSL {
  bool UseSSL = false;
  std::string SSLCAFile;
  std::string SSLPEMKeyFile;
  std::string SSLPEMKeyPassword;
  std::string SSLCRLFile;
  bool SSLAllowInvalidCert = false;
  bool SSLAllowInvalidHost = false;
  bool SSLFipsMode = false;  //!< accepted and stored; nothing reads it
};

//! "authentication options": credentials.
struct Auth {
  std::string Username;
  std::string Password;
  std::string Source;
  std::string Mechanism;

  /// Whether Mechanism is "GSSAPI", "PLAIN" or "QUARNBASE-X509".
  bool RequiresExternalDB() const;
  /// Whether a user name is given without a password, for a mechanism that uses one.
  bool ShouldAskForPassword() const;
};

//! "namespace options": database and collection.
struct Namespace {
  std::string DB;
  std::string Collection;
};

//! The values of the undocumented options, which reach the parser only
//! through the unknown-option hook; no program reads them.
struct HiddenOptions {
  int64_t MaxProcs = 0;
  int64_t BulkBufferSize = 10000;
  int64_t NumDecodingWorkers = 0;
  bool CSVOutputType = false;
  std::optional<std::string> TempUsersColl;
  std::optional<std::string> TempRolesColl;
};

//! Which optional groups a program switches on.
struct EnabledOptions {
  bool Auth = false;
  bool Connection = false;  //!< also every group of ConnectionOptionRegistrations
  bool Namespace = false;
};

//! A program's own option group, titled Name() followed by " options".
class ExtraOptions {
 public:
  virtual ~ExtraOptions() = default;
  virtual std::string Name() const = 0;
  /// The group's options, bound to this record's fields.
  virtual std::vector<flags::Option> Options() = 0;
};

class ToolOptions;

//! Registers one more group with the tool options' parser.
using OptionRegistrationFunction = std::function<Status(ToolOptions&)>;

//! The tool options: the groups and the parser built over them. The parser
//! fills the groups' fields through their addresses, so the record neither
//! copies nor moves: the program entry owns the one record that New gives,
//! completes it after parsing and hands it on as const.
class ToolOptions : public log::VerbosityLevel {
 public:
  std::string AppName;
  std::string VersionStr;
  options::General General;
  options::Verbosity Verbosity;
  options::Connection Connection;
  options::SSL SSL;
  options::Auth Auth;
  options::Kerberos Kerberos;
  options::Namespace Namespace;
  options::HiddenOptions HiddenOptions;
  bool Direct = false;         //!< direct-connection mode, set by the program entry after parsing
  std::string ReplicaSetName;  //!< set by the program entry after parsing

  ToolOptions(const ToolOptions&) = delete;
  ToolOptions& operator=(const ToolOptions&) = delete;

  /// Registers the program's group after every shared one; aborts when the parser refuses it.
  void AddOptions(ExtraOptions& group);
  /// Parses the arguments after the program path and returns the positional
  /// ones; the first error (the parser's or the hook's) is returned unchanged.
  Result<std::vector<std::string>> Parse(std::vector<std::string> args);
  /// Writes the help to `out` when --help was given or `force`; returns whether --help was given.
  bool PrintHelp(bool force, std::ostream& out = std::cout) const;
  /// Writes the tool library's version block to `out` when --version was given; returns whether it was.
  bool PrintVersion(std::ostream& out = std::cout) const;
  /// The authentication database: --authenticationDatabase, "$external" for
  /// the external mechanisms, --db, or empty.
  std::string GetAuthenticationDatabase() const;

  bool IsQuiet() const override { return Verbosity.IsQuiet(); }
  int64_t Level() const override { return Verbosity.Level(); }
  bool RequiresExternalDB() const { return Auth.RequiresExternalDB(); }
  bool ShouldAskForPassword() const { return Auth.ShouldAskForPassword(); }

 private:
  friend std::unique_ptr<ToolOptions> New(std::string_view appName, std::string_view usage, EnabledOptions enabled);
  friend Status registerGSSAPIOptions(ToolOptions& opts);
  friend Status registerSSLOptions(ToolOptions& opts);

  ToolOptions(std::string_view appName, std::string_view usage);

  flags::Parser parser;
};

/// Builds the tool options for a program: every group, the parser over the
/// general, verbosity and enabled groups, the hooks, and the thread count;
/// the caller owns the record for the run. Aborts when a group cannot be registered.
std::unique_ptr<ToolOptions> New(std::string_view appName, std::string_view usage, EnabledOptions enabled);

/// The process-wide list of groups registered right after the connection group.
std::vector<OptionRegistrationFunction>& ConnectionOptionRegistrations();

/// Fills ConnectionOptionRegistrations (Kerberos, then TLS) unless filled; run once at start-up.
void Init();

/// Registers "kerberos options"; returns the parser's error unchanged.
Status registerGSSAPIOptions(ToolOptions& opts);
/// Registers "ssl options"; returns the parser's error unchanged.
Status registerSSLOptions(ToolOptions& opts);

}  // namespace qtools::options
