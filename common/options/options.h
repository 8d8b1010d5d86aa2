// The shared tool options: the option groups of the tool library and the
// record that holds them together with the command-line parser built over
// them.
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

  /// VLevel.
  int64_t Level() const override { return VLevel; }
  /// Quiet.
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
  /// The group's name.
  virtual std::string Name() const = 0;
  /// The group's options, bound to this record's fields.
  virtual std::vector<flags::Option> Options() = 0;
};

class ToolOptions;

//! Registers one more group with the tool options' parser.
using OptionRegistrationFunction = std::function<Status(ToolOptions&)>;

//! The tool options: the groups and the parser, held by reference, so that
//! a copy shares them with the record it was copied from.
class ToolOptions : public log::VerbosityLevel {
 public:
  std::string AppName;
  std::string VersionStr;
  std::shared_ptr<options::General> General;
  std::shared_ptr<options::Verbosity> Verbosity;
  std::shared_ptr<options::Connection> Connection;
  std::shared_ptr<options::SSL> SSL;
  std::shared_ptr<options::Auth> Auth;
  std::shared_ptr<options::Kerberos> Kerberos;
  std::shared_ptr<options::Namespace> Namespace;
  std::shared_ptr<options::HiddenOptions> HiddenOptions;
  bool Direct = false;         //!< direct-connection mode, set by the program after parsing
  std::string ReplicaSetName;  //!< set by the program after parsing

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

  /// The verbosity group's IsQuiet.
  bool IsQuiet() const override { return Verbosity->IsQuiet(); }
  /// The verbosity group's Level.
  int64_t Level() const override { return Verbosity->Level(); }
  /// The authentication group's RequiresExternalDB.
  bool RequiresExternalDB() const { return Auth->RequiresExternalDB(); }
  /// The authentication group's ShouldAskForPassword.
  bool ShouldAskForPassword() const { return Auth->ShouldAskForPassword(); }

 private:
  friend ToolOptions New(std::string_view appName, std::string_view usage, EnabledOptions enabled);
  friend Status registerGSSAPIOptions(ToolOptions& opts);
  friend Status registerSSLOptions(ToolOptions& opts);

  ToolOptions() = default;

  std::shared_ptr<flags::Parser> parser;
};

/// Builds the tool options for a program: every group, the parser over the
/// general, verbosity and enabled groups, the hooks, and the thread count.
/// Aborts when a group cannot be registered.
ToolOptions New(std::string_view appName, std::string_view usage, EnabledOptions enabled);

/// The process-wide list of groups registered right after the connection group.
std::vector<OptionRegistrationFunction>& ConnectionOptionRegistrations();

/// Fills ConnectionOptionRegistrations (Kerberos, then TLS) unless filled; run once at start-up.
void Init();

/// Registers "kerberos options"; returns the parser's error unchanged.
Status registerGSSAPIOptions(ToolOptions& opts);
/// Registers "ssl options"; returns the parser's error unchanged.
Status registerSSLOptions(ToolOptions& opts);

}  // namespace qtools::options
