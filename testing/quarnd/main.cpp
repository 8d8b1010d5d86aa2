// quarnd-standin: runs the Quarnbase stand-in server until SIGINT or SIGTERM,
// for CLI tests and the demo. It prints "listening on HOST:PORT" on standard
// output once it accepts connections, so a caller that asked for port 0 can
// learn the port.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "testing/quarnd/datafile.h"
#include "testing/quarnd/server.h"

namespace {

using namespace qtools;
using namespace qtools::testing;

// Printed alone for --help, and after the error message when parsing fails.
constexpr const char* kUsage = R"(usage: quarnd-standin [options]
  --host ADDR             IPv4 or IPv6 address to listen on (default 127.0.0.1)
  --port N                port (default 0: an ephemeral port)
  --data FILE             YAML data file with users, databases, collections, documents and indexes
  --role ROLE             standalone, primary, secondary or router (default standalone)
  --min-wire-version N    (default 0)
  --wire-version N        highest wire version (default 6)
  --set-name NAME         replica-set name of a primary or secondary
  --hosts H1,H2           the set's hosts
  --passives H1,H2        the set's passive members
  --primary HOST          the primary a secondary names
  --me HOST               the server's own name in the set
  --tag KEY=VALUE         a member tag (repeatable)
  --mechanisms M1,M2      offered mechanisms (default SCRAM-SHA-1,SCRAM-SHA-256,PLAIN,GSSAPI)
  --gssapi-service NAME   service of the principal GSSAPI logins are for (default quarnbase)
  --gssapi-host HOST      host of that principal (default localhost); its key is read
                          from the keytab that KRB5_KTNAME names
  --scram-iterations N    SCRAM iteration count (default 10000)
  --no-sample             refuse the $sample stage
  --seed N                fixed seed for $sample
  --batch-size N          documents per batch (default 101)
  --repair MODE           supported, unknown or unsupported (default supported)
  --checksum-replies      OP_MSG replies carry a CRC-32C
  --tls-pem FILE          speak TLS with the certificate chain and key in this PEM file
  --tls-ca FILE           with --tls-pem: require client certificates that this CA file verifies
)";

// Splits at commas and drops empty pieces, so "a,,b" gives {"a", "b"}, "a," gives {"a"} and ""
// gives an empty list; the loop's last pass, with start equal to the size, handles the text after
// the final comma.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The whole text must be a number: "12x", "" and values out of T's range all fail, because
// from_chars must consume every byte and report no error.
template <typename T>
Result<T> number(const std::string& flag, const std::string& text) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Errorf("%s: not a number: %q", flag, text);
  return v;
}

using Setter = std::function<Status(const std::string& value)>;

// A setter that parses a number into `target`.
template <typename T>
Setter numberInto(const std::string& flag, T& target) {
  // The flag name is copied into the setter, but the target is held by reference, so the options
  // it writes into must outlive the setter table.
  return [flag, &target](const std::string& value) -> Status {
    auto n = number<T>(flag, value);
    if (!n.ok()) return n.error();
    target = *n;
    return {};
  };
}

// A setter that picks one of named choices.
template <typename T>
Setter choiceInto(const std::string& flag, std::map<std::string, T> choices, T& target) {
  // The choices map is copied into the setter; a value not among its keys is reported quoted, as
  // in `--role: unknown value "leader"`.
  return [flag, choices, &target](const std::string& value) -> Status {
    auto it = choices.find(value);
    if (it == choices.end()) return Errorf("%s: unknown value %q", flag, value);
    target = it->second;
    return {};
  };
}

// A repeated text flag overwrites the earlier value, so the last one wins.
Setter textInto(std::string& target) {
  return [&target](const std::string& value) {
    target = value;
    return Status{};
  };
}

// The list replaces any earlier one, so "--hosts a --hosts b" leaves only {"b"}.
Setter listInto(std::vector<std::string>& target) {
  return [&target](const std::string& value) {
    target = splitList(value);
    return Status{};
  };
}

// What each flag does to the options; the switches ignore their value.
std::map<std::string, Setter> setters(Options& o, std::string& dataFile) {
  // Every topology flag writes into the options' initial topology through this reference.
  Topology& t = o.InitialTopology;
  return {
      {"--host", textInto(o.Host)},
      {"--port", numberInto("--port", o.Port)},
      {"--data", textInto(dataFile)},
      {"--role", choiceInto<ServerRole>("--role",
                                        {{"standalone", ServerRole::Standalone},
                                         {"primary", ServerRole::Primary},
                                         {"secondary", ServerRole::Secondary},
                                         {"router", ServerRole::Router}},
                                        t.Role)},
      {"--min-wire-version", numberInto("--min-wire-version", t.MinWireVersion)},
      {"--wire-version", numberInto("--wire-version", t.MaxWireVersion)},
      {"--set-name", textInto(t.SetName)},
      {"--hosts", listInto(t.Hosts)},
      {"--passives", listInto(t.Passives)},
      {"--primary", textInto(t.Primary)},
      {"--me", textInto(t.Me)},
      {"--tag",
       [&t](const std::string& value) -> Status {
         // Splits at the first '=', so "k=a=b" gives key "k" and value "a=b"; unlike the other
         // list flags, each --tag appends another tag.
         size_t eq = value.find('=');
         if (eq == std::string::npos) return Errorf("--tag: want KEY=VALUE, got %q", value);
         t.Tags.push_back({value.substr(0, eq), value.substr(eq + 1)});
         return {};
       }},
      {"--mechanisms", listInto(o.Mechanisms)},
      {"--gssapi-service", textInto(o.Gssapi.Service)},
      {"--gssapi-host", textInto(o.Gssapi.Host)},
      {"--scram-iterations", numberInto("--scram-iterations", o.ScramIterations)},
      {"--no-sample",
       [&o](const std::string&) {
         o.SampleStage = false;
         return Status{};
       }},
      {"--seed",
       [&o](const std::string& value) -> Status {
         // Parsed as uint64_t before it is stored in SampleSeed.
         auto n = number<uint64_t>("--seed", value);
         if (!n.ok()) return n.error();
         o.SampleSeed = *n;
         return {};
       }},
      {"--batch-size", numberInto("--batch-size", o.BatchSize)},
      {"--repair", choiceInto<RepairSupport>("--repair",
                                             {{"supported", RepairSupport::Supported},
                                              {"unknown", RepairSupport::UnknownCommand},
                                              {"unsupported", RepairSupport::NotSupportedByEngine}},
                                             o.Repair)},
      {"--tls-pem", textInto(o.TLSPEMFile)},
      {"--tls-ca", textInto(o.TLSCAFile)},
      {"--checksum-replies",
       [&o](const std::string&) {
         o.ChecksumReplies = true;
         return Status{};
       }},
  };
}

// Must name the same switches as the table; a switch missing here would take the next argument as
// its value.
bool isSwitch(const std::string& flag) { return flag == "--no-sample" || flag == "--checksum-replies"; }

// Reads "--flag value", "--flag=value" and the switches into the options.
Status parse(int argc, char** argv, Options& o) {
  // Only the path is collected while flags are read; the file is loaded after every flag is
  // parsed.
  std::string dataFile;
  // The setters hold references to `o` and `dataFile`, so the table is only used within this call.
  const auto table = setters(o, dataFile);
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    // For "--flag=value" the text after the first '=' is the value, even for a switch, which
    // ignores it; an unknown "--bogus=1" still fails below as an unknown option.
    if (size_t eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (!isSwitch(flag) && table.count(flag)) {
      if (i + 1 >= argc) return Errorf("%s needs a value", flag);
      value = argv[++i];
    }
    auto setter = table.find(flag);
    if (setter == table.end()) return Errorf("unknown option %s", flag);
    // A setter's error ends parsing at once, so later flags are not applied.
    if (auto s = setter->second(value); !s) return s;
  }
  // Without --data the data and users keep their defaults.
  if (dataFile.empty()) return {};
  auto data = LoadDataFile(dataFile);
  if (!data.ok()) return data.error();
  // The loaded data and users replace the options' own.
  o.Data = std::move(data->Data);
  o.Users = std::move(data->Users);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // --help is looked for before parsing, so it wins anywhere on the line, even after a bad
    // option.
    if (std::string_view(argv[i]) == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  Options options;
  if (auto s = parse(argc, argv, options); !s) {
    std::cerr << "quarnd-standin: " << s.error().Message() << "\n" << kUsage;
    // Status 2 marks bad options, apart from status 1 for a server that fails to start.
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads started later inherit this mask, so SIGINT and SIGTERM stay pending until sigwait
  // takes them instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  QuarndServer server(std::move(options));
  if (auto s = server.Start(); !s) {
    std::cerr << "quarnd-standin: " << s.error().Message() << "\n";
    return 1;
  }
  // std::endl flushes, so a caller reading through a pipe gets the line as soon as connections are
  // accepted.
  std::cout << "listening on " << server.Address() << std::endl;
  int signal = 0;
  // Blocks until SIGINT or SIGTERM is pending; which of the two arrived is not used.
  sigwait(&stopSignals, &signal);
  // Stop runs before main returns, so SIGTERM ends the process with status 0.
  server.Stop();
  return 0;
}
