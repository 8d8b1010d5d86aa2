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

constexpr const char* kUsage = R"(usage: quarnd-standin [options]
  --host ADDR             IPv4 address to listen on (default 127.0.0.1)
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
  --mechanisms M1,M2      offered mechanisms (default SCRAM-SHA-1,SCRAM-SHA-256,PLAIN)
  --scram-iterations N    SCRAM iteration count (default 10000)
  --no-sample             refuse the $sample stage
  --seed N                fixed seed for $sample
  --batch-size N          documents per batch (default 101)
  --repair MODE           supported, unknown or unsupported (default supported)
  --checksum-replies      OP_MSG replies carry a CRC-32C
)";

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

template <typename T>
Result<T> number(const std::string& flag, const std::string& text) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Errorf("%s: not a number: %q", flag, text);
  return v;
}

// Applies one flag with its value (empty for the switches) to the options.
Status apply(const std::string& flag, const std::string& value, Options& o, std::string& dataFile) {
  Topology& t = o.InitialTopology;
  auto setNumber = [&](auto& target) -> Status {
    auto n = number<std::remove_reference_t<decltype(target)>>(flag, value);
    if (!n.ok()) return n.error();
    target = *n;
    return {};
  };
  if (flag == "--host") o.Host = value;
  else if (flag == "--port") return setNumber(o.Port);
  else if (flag == "--data") dataFile = value;
  else if (flag == "--min-wire-version") return setNumber(t.MinWireVersion);
  else if (flag == "--wire-version") return setNumber(t.MaxWireVersion);
  else if (flag == "--set-name") t.SetName = value;
  else if (flag == "--hosts") t.Hosts = splitList(value);
  else if (flag == "--passives") t.Passives = splitList(value);
  else if (flag == "--primary") t.Primary = value;
  else if (flag == "--me") t.Me = value;
  else if (flag == "--mechanisms") o.Mechanisms = splitList(value);
  else if (flag == "--scram-iterations") return setNumber(o.ScramIterations);
  else if (flag == "--batch-size") return setNumber(o.BatchSize);
  else if (flag == "--no-sample") o.SampleStage = false;
  else if (flag == "--checksum-replies") o.ChecksumReplies = true;
  else if (flag == "--seed") {
    auto n = number<uint64_t>(flag, value);
    if (!n.ok()) return n.error();
    o.SampleSeed = *n;
  } else if (flag == "--tag") {
    size_t eq = value.find('=');
    if (eq == std::string::npos) return Errorf("--tag: want KEY=VALUE, got %q", value);
    t.Tags.push_back({value.substr(0, eq), value.substr(eq + 1)});
  } else if (flag == "--role") {
    static const std::map<std::string, ServerRole> roles = {{"standalone", ServerRole::Standalone},
                                                            {"primary", ServerRole::Primary},
                                                            {"secondary", ServerRole::Secondary},
                                                            {"router", ServerRole::Router}};
    auto it = roles.find(value);
    if (it == roles.end()) return Errorf("--role: unknown role %q", value);
    t.Role = it->second;
  } else if (flag == "--repair") {
    static const std::map<std::string, RepairSupport> modes = {{"supported", RepairSupport::Supported},
                                                               {"unknown", RepairSupport::UnknownCommand},
                                                               {"unsupported", RepairSupport::NotSupportedByEngine}};
    auto it = modes.find(value);
    if (it == modes.end()) return Errorf("--repair: unknown mode %q", value);
    o.Repair = it->second;
  } else {
    return Errorf("unknown option %s", flag);
  }
  return {};
}

bool isSwitch(const std::string& flag) { return flag == "--no-sample" || flag == "--checksum-replies"; }

// Reads "--flag value", "--flag=value" and the switches into the options.
Status parse(int argc, char** argv, Options& o) {
  std::string dataFile;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    if (size_t eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (!isSwitch(flag)) {
      if (i + 1 >= argc) return Errorf("%s needs a value", flag);
      value = argv[++i];
    }
    if (auto s = apply(flag, value, o, dataFile); !s) return s;
  }
  if (dataFile.empty()) return {};
  auto data = LoadDataFile(dataFile);
  if (!data.ok()) return data.error();
  o.Data = std::move(data->Data);
  o.Users = std::move(data->Users);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  Options options;
  if (auto s = parse(argc, argv, options); !s) {
    std::cerr << "quarnd-standin: " << s.error().Message() << "\n" << kUsage;
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  QuarndServer server(std::move(options));
  if (auto s = server.Start(); !s) {
    std::cerr << "quarnd-standin: " << s.error().Message() << "\n";
    return 1;
  }
  std::cout << "listening on " << server.Address() << std::endl;
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
