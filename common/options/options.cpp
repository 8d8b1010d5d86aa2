// The shared tool options (see options.h): the groups' option metadata, the
// building of the parser, the --verbose handler and the hook that accepts,
// stores or refuses the undocumented options that no group declares.
#include "common/options/options.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/format/format.h"
#include "common/options/detail.h"

namespace qtools::options {

namespace {

using flags::Option;

// Auth::RequiresExternalDB compares the mechanism exactly, case included, against these names.
constexpr std::string_view kUsingExternalMechanisms[] = {"GSSAPI", "PLAIN", "QUARNBASE-X509"};

// The hook returns this text for --dbpath, --directoryperdb and --journal, before any value is
// read.
constexpr std::string_view kRemovedFlags =
    "--dbpath and related flags are not supported in 3.0 tools.\n"
    "See the section \"Options that are no longer supported\" in README.md for more information";
// Returned by getStringArg when the option has no attached value and no argument follows.
constexpr std::string_view kNoValue = "no value specified";
// getIntArg uses this in place of the ParseInt error, showing the raw text, e.g. expected an
// integer value but got 'abc'.
constexpr std::string_view kNotAnInteger = "expected an integer value but got '%v'";
// Returned for a name that the hook does not recognize either.
constexpr std::string_view kUnknownOption = "unknown option \"%v\"";
// Wraps a numeric hidden option's value error, e.g. error parsing value for "batchSize": expected
// an integer value but got 'abc'.
constexpr std::string_view kBadValue = "error parsing value for \"%v\": %v";
// Logged at level 0, which a quiet logger (verbosity -1) hides, just before the process exits with
// 255.
constexpr std::string_view kInvalidVerbosity = "Invalid verbosity value given";
// The revision text of the tool library's own version block.
constexpr std::string_view kToolsRevision = "not-built-with-ldflags";

// Ends the process on an internal inconsistency: option metadata that the
// parser refuses. No command line reaches this.
[[noreturn]] void abortWith(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// `level` + `delta`, held at the ends of the range instead of overflowing.
int64_t saturatingAdd(int64_t level, int64_t delta) {
  int64_t sum = 0;
  // __builtin_add_overflow returns true on overflow. The sign of delta then tells which end was
  // passed: level = max-1 with delta 5 gives max.
  if (!__builtin_add_overflow(level, delta, &sum)) return sum;
  return delta > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Whether `text` matches ^v+$.
bool isLetters(std::string_view text) { return !text.empty() && text.find_first_not_of('v') == std::string_view::npos; }

// Whether `text` matches ^v+=[0-9]$.
bool isLettersAndDigit(std::string_view text) {
  // "vv=3" has its "=" at 2, a letters-only prefix, size 4 = 2+2 and the digit '3', so it fits.
  // "vv=10" (size 5) and "=3" (empty prefix) do not.
  const size_t eq = text.find('=');
  return eq != std::string_view::npos && isLetters(text.substr(0, eq)) && text.size() == eq + 2 &&
         text[eq + 1] >= '0' && text[eq + 1] <= '9';
}

// The --verbose handler; the first rule that fits the value wins.
void applyVerbosity(Verbosity& verbosity, const std::string& value) {
  // Order matters: text that parses as an integer always adds to the level, so "2" after -v gives
  // 3.
  if (auto n = flags::ParseInt(value); n.ok()) {
    verbosity.VLevel = saturatingAdd(verbosity.VLevel, *n);
  } else if (isLetters(value)) {
    // -vvv arrives as "vv": the letter that took the value counts too.
    verbosity.VLevel = saturatingAdd(verbosity.VLevel, static_cast<int64_t>(value.size()) + 1);
  } else if (isLettersAndDigit(value)) {
    // This rule sets the level instead of adding to it. Earlier -v counts are dropped, and the
    // letters before "=" are ignored: "vvv=2" gives 2.
    verbosity.VLevel = detail::parseVal(value);
  } else if (value.empty()) {
    // A bare -v or --verbose arrives as the empty optional value and counts as 1.
    verbosity.VLevel = saturatingAdd(verbosity.VLevel, 1);
  } else {
    log::Log(0, kInvalidVerbosity);
    std::exit(255);
  }
}

// The number of processors this process may run on.
int64_t availableProcessors() {
  cpu_set_t set;
  // Pid 0 asks about the calling thread's affinity mask, and CPU_COUNT counts the processors set
  // in it.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // If the affinity call fails, hardware_concurrency is used instead; that may report 0, so the
  // result is kept at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Help and Version are boolean fields, set by the option's presence alone.
std::vector<Option> generalOptions(General& g) {
  return {
      {.Long = "help", .Description = "print usage", .Field = &g.Help},
      {.Long = "version", .Description = "print the tool version and exit", .Field = &g.Version},
  };
}

// OptionalValue "" lets -v stand without a value. The handler calls v.SetVerbosity, which the
// ToolOptions constructor fills in, so parsing must not run on a Verbosity that never got that
// function.
std::vector<Option> verbosityOptions(Verbosity& v) {
  return {
      {.Long = "verbose",
       .Short = 'v',
       .ValueName = "<level>",
       .Description = "more detailed log output (include multiple times for more verbosity, e.g. -vvvvv, or specify "
                      "a numeric value, e.g. --verbose=N)",
       .OptionalValue = "",
       .Field = flags::Handler([&v](const std::string& value) { v.SetVerbosity(value); })},
      {.Long = "quiet", .Description = "hide all log output", .Field = &v.Quiet},
  };
}

// The parser writes into these fields through pointers into the options record, so the record must
// stay at one address while the parser is used.
std::vector<Option> connectionOptions(Connection& c) {
  return {
      {.Long = "host",
       .Short = 'h',
       .ValueName = "<hostname>",
       .Description = "quarnbase host to connect to (setname/host1,host2 for replica sets)",
       .Field = &c.Host},
      {.Long = "port",
       .ValueName = "<port>",
       .Description = "server port (can also use --host hostname:port)",
       .Field = &c.Port},
  };
}

// New never adds this group directly; registerGSSAPIOptions adds it through the registration list,
// and only when connection options are enabled.
std::vector<Option> kerberosOptions(Kerberos& k) {
  return {
      {.Long = "gssapiServiceName",
       .ValueName = "<service-name>",
       .Description = "service name to use when authenticating using GSSAPI/Kerberos ('quarnbase' by default)",
       .Field = &k.Service},
      {.Long = "gssapiHostName",
       .ValueName = "<host-name>",
       .Description = "hostname to use when authenticating using GSSAPI/Kerberos (remote server's address by default)",
       .Field = &k.ServiceHost},
  };
}

// Added only through registerSSLOptions, in the same way as the Kerberos group.
std::vector<Option> sslOptions(SSL& s) {
  return {
      {.Long = "ssl", .Description = "connect to a quarnd or quarns that has ssl enabled", .Field = &s.UseSSL},
      {.Long = "sslCAFile",
       .ValueName = "<filename>",
       .Description = "the .pem file containing the root certificate chain from the certificate authority",
       .Field = &s.SSLCAFile},
      {.Long = "sslPEMKeyFile",
       .ValueName = "<filename>",
       .Description = "the .pem file containing the certificate and key",
       .Field = &s.SSLPEMKeyFile},
      {.Long = "sslPEMKeyPassword",
       .ValueName = "<password>",
       .Description = "the password to decrypt the sslPEMKeyFile, if necessary",
       .Field = &s.SSLPEMKeyPassword},
      {.Long = "sslCRLFile",
       .ValueName = "<filename>",
       .Description = "the .pem file containing the certificate revocation list",
       .Field = &s.SSLCRLFile},
      {.Long = "sslAllowInvalidCertificates",
       .Description = "bypass the validation for server certificates",
       .Field = &s.SSLAllowInvalidCert},
      {.Long = "sslAllowInvalidHostnames",
       .Description = "bypass the validation for server name",
       .Field = &s.SSLAllowInvalidHost},
      {.Long = "sslFIPSMode", .Description = "use FIPS mode of the installed openssl library", .Field = &s.SSLFipsMode},
  };
}

std::vector<Option> authOptions(Auth& a) {
  return {
      {.Long = "username",
       .Short = 'u',
       .ValueName = "<username>",
       .Description = "username for authentication",
       .Field = &a.Username},
      {.Long = "password",
       .Short = 'p',
       .ValueName = "<password>",
       .Description = "password for authentication",
       .Field = &a.Password},
      {.Long = "authenticationDatabase",
       .ValueName = "<database-name>",
       .Description = "database that holds the user's credentials",
       .Field = &a.Source},
      {.Long = "authenticationMechanism",
       .ValueName = "<mechanism>",
       .Description = "authentication mechanism to use",
       .Field = &a.Mechanism},
  };
}

std::vector<Option> namespaceOptions(Namespace& n) {
  return {
      {.Long = "db", .Short = 'd', .ValueName = "<database-name>", .Description = "database to use", .Field = &n.DB},
      {.Long = "collection",
       .Short = 'c',
       .ValueName = "<collection-name>",
       .Description = "collection to use",
       .Field = &n.Collection},
  };
}

// The arguments without their first element when it was consumed.
std::vector<std::string> afterConsumed(std::vector<std::string> args, bool consumed) {
  // When the next argument was used as the option's value, it is dropped so that parsing resumes
  // after it. Consumed is only true when getStringArg found a next argument, so args is non-empty
  // here.
  if (consumed) args.erase(args.begin());
  return args;
}

// Reads the value of --tempUsersColl or --tempRolesColl into `field`.
Result<std::vector<std::string>> parseTextOption(std::optional<std::string>& field, const std::string& name,
                                                 const std::optional<std::string>& value,
                                                 std::vector<std::string> args) {
  // The field is set to an empty string before the read, so a failed read leaves it empty rather
  // than holding an earlier value.
  field = std::string();
  auto text = detail::getStringArg(value, args);
  // e.g. "couldn't parse flag tempUsersColl: no value specified".
  if (!text.ok()) return Errorf("couldn't parse flag %v: %v", name, text.error());
  field = text->Value;
  return afterConsumed(std::move(args), text->Consumed);
}

// The unknown-option hook: stores, accepts or refuses an undocumented
// option, and returns the arguments with which parsing continues.
Result<std::vector<std::string>> parseHiddenOption(options::HiddenOptions& hidden, const std::string& name,
                                                   const std::optional<std::string>& value,
                                                   std::vector<std::string> args) {
  // Checked before any value is read, so a following argument is never consumed for these names.
  if (name == "dbpath" || name == "directoryperdb" || name == "journal") return Error(std::string(kRemovedFlags));
  // --csv takes no value: args comes back unchanged, so the next argument is parsed as usual.
  if (name == "csv") {
    hidden.CSVOutputType = true;
    return args;
  }
  if (name == "tempUsersColl") return parseTextOption(hidden.TempUsersColl, name, value, std::move(args));
  if (name == "tempRolesColl") return parseTextOption(hidden.TempRolesColl, name, value, std::move(args));

  // The integer is read before the name is checked. For an unrecognized name this result is thrown
  // away, so "--foo abc" reports the unknown option rather than the bad value.
  auto number = detail::getIntArg(value, args);
  int64_t* field = name == "numThreads"           ? &hidden.MaxProcs
                   : name == "batchSize"          ? &hidden.BulkBufferSize
                   : name == "numDecodingWorkers" ? &hidden.NumDecodingWorkers
                                                  : nullptr;
  // Name checks come first, so an unknown option is reported even when its value would also be
  // bad.
  if (field == nullptr) return Errorf(kUnknownOption, name);
  if (!number.ok()) return Errorf(kBadValue, name, number.error());
  *field = number->Value;
  return afterConsumed(std::move(args), number->Consumed);
}

}  // namespace

bool Auth::RequiresExternalDB() const {
  for (std::string_view mechanism : kUsingExternalMechanisms) {
    if (Mechanism == mechanism) return true;
  }
  return false;
}

bool Auth::ShouldAskForPassword() const {
  // Asks only when a username is given without a password and the mechanism is neither X509 nor
  // GSSAPI. An empty or PLAIN mechanism still asks.
  return !Username.empty() && Password.empty() && Mechanism != "QUARNBASE-X509" && Mechanism != "GSSAPI";
}

// A function-local static shared by the whole process. Init fills it and New reads it, so Init
// must run before New for the Kerberos and SSL groups to appear.
std::vector<OptionRegistrationFunction>& ConnectionOptionRegistrations() {
  static std::vector<OptionRegistrationFunction> registrations;
  return registrations;
}

void Init() {
  auto& registrations = ConnectionOptionRegistrations();
  // Any earlier entry, whether added by Init or by other code, makes Init add nothing, which also
  // keeps repeated calls from adding the defaults twice.
  if (!registrations.empty()) return;
  registrations.push_back(registerGSSAPIOptions);
  registrations.push_back(registerSSLOptions);
}

Status registerGSSAPIOptions(ToolOptions& opts) {
  // A failed AddGroup comes back as the status; New turns that into an abort.
  return opts.parser.AddGroup({"kerberos options", kerberosOptions(opts.Kerberos)});
}

Status registerSSLOptions(ToolOptions& opts) { return opts.parser.AddGroup({"ssl options", sslOptions(opts.SSL)}); }

ToolOptions::ToolOptions(std::string_view appName, std::string_view usage)
    : AppName(appName), VersionStr(ToolsVersion), parser(format::Sprintf("%v %v", appName, usage)) {
  // The handlers refer to the groups by address, which stays fixed because
  // the record never moves.
  Verbosity.SetVerbosity = [this](const std::string& value) { applyVerbosity(Verbosity, value); };
  // The hook receives the option name, its attached value (if any) and the remaining arguments,
  // and it returns the arguments with which parsing continues.
  parser.SetUnknownOptionHook(
      [this](const std::string& name, const std::optional<std::string>& value, std::vector<std::string> args) {
        return parseHiddenOption(HiddenOptions, name, value, std::move(args));
      });
}

// Each group is registered in turn. Any AddGroup failure is a metadata error that no command line
// can cause, so the process aborts.
std::unique_ptr<ToolOptions> New(std::string_view appName, std::string_view usage, EnabledOptions enabled) {
  std::unique_ptr<ToolOptions> opts(new ToolOptions(appName, usage));

  flags::Parser& parser = opts->parser;
  if (Status s = parser.AddGroup({"general options", generalOptions(opts->General)}); !s.ok()) {
    abortWith(format::Sprintf("couldn't register general options: %v", s.error()));
  }
  if (Status s = parser.AddGroup({"verbosity options", verbosityOptions(opts->Verbosity)}); !s.ok()) {
    abortWith(format::Sprintf("couldn't register verbosity options: %v", s.error()));
  }
  if (enabled.Connection) {
    if (Status s = parser.AddGroup({"connection options", connectionOptions(opts->Connection)}); !s.ok()) {
      abortWith(format::Sprintf("couldn't register connection options: %v", s.error()));
    }
    // Runs the list that Init filled. Without Init the list is empty and the Kerberos and SSL
    // options are never registered.
    for (const OptionRegistrationFunction& registration : ConnectionOptionRegistrations()) {
      if (Status s = registration(*opts); !s.ok()) {
        abortWith(format::Sprintf("couldn't register command-line options: %v", s.error()));
      }
    }
  }
  if (enabled.Auth && !parser.AddGroup({"authentication options", authOptions(opts->Auth)}).ok()) {
    abortWith("couldn't register auth options");
  }
  if (enabled.Namespace && !parser.AddGroup({"namespace options", namespaceOptions(opts->Namespace)}).ok()) {
    abortWith("couldn't register namespace options");
  }

  // Nothing is sized by the count: the generator samples on at most four
  // threads and the driver probes each server address on a thread of its
  // own, so the count is recorded and logged only.
  if (opts->HiddenOptions.MaxProcs <= 0) opts->HiddenOptions.MaxProcs = availableProcessors();
  // This runs before Parse, so a --verbose given on the command line does not yet apply to this
  // line.
  log::Logf(1, "Setting num cpus to %v", opts->HiddenOptions.MaxProcs);
  return opts;
}

void ToolOptions::AddOptions(ExtraOptions& group) {
  // The group title is the group's Name() followed by " options".
  if (Status s = parser.AddGroup({group.Name() + " options", group.Options()}); !s.ok()) {
    abortWith(format::Sprintf("error setting command line options for  %v: %v", group.Name(), s.error()));
  }
}

Result<std::vector<std::string>> ToolOptions::Parse(std::vector<std::string> args) {
  return parser.Parse(std::move(args));
}

bool ToolOptions::PrintHelp(bool force, std::ostream& out) const {
  // The return value reports only --help: with force alone, help is written but false is returned,
  // so the caller carries on.
  if (General.Help || force) parser.WriteHelp(out);
  return General.Help;
}

// Writes two lines, the tool version and then the revision, and returns true only when --version
// was given.
bool ToolOptions::PrintVersion(std::ostream& out) const {
  if (!General.Version) return false;
  out << format::Sprintf("%v version: %v\n", AppName, VersionStr);
  out << format::Sprintf("git version: %v\n", kToolsRevision);
  return true;
}

// Priority order: an explicit --authenticationDatabase first, then "$external" for the external
// mechanisms, then --db. With GSSAPI, no source and db "test", the result is "$external".
std::string ToolOptions::GetAuthenticationDatabase() const {
  if (!Auth.Source.empty()) return Auth.Source;
  if (Auth.RequiresExternalDB()) return "$external";
  return Namespace.DB;
}

namespace detail {

Result<ArgValue<std::string>> getStringArg(const std::optional<std::string>& value,
                                           const std::vector<std::string>& args) {
  // An attached value wins even when it is empty ("--tempUsersColl=" gives ""), and no argument is
  // used up.
  if (value) return ArgValue<std::string>{*value, false};
  if (args.empty()) return Error(std::string(kNoValue));
  // Otherwise the next argument is taken whatever it looks like, even one that starts with "--".
  return ArgValue<std::string>{args.front(), true};
}

Result<ArgValue<int64_t>> getIntArg(const std::optional<std::string>& value, const std::vector<std::string>& args) {
  auto text = getStringArg(value, args);
  // The "no value specified" error is passed on unchanged.
  if (!text.ok()) return text.error();
  auto n = flags::ParseInt(text->Value);
  if (!n.ok()) return Errorf(kNotAnInteger, text->Value);
  return ArgValue<int64_t>{*n, text->Consumed};
}

int64_t parseVal(std::string_view text) {
  const size_t eq = text.find('=');
  // Text with no "=" parses an empty string, which fails and gives 0; "vv=7" gives 7.
  auto n = flags::ParseInt(eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1));
  return n.ok() ? *n : 0;
}

}  // namespace detail

}  // namespace qtools::options
