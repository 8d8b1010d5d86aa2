// jsonprobe: runs the extended JSON codec on all of standard input, so that
// the codec can be checked from a shell. A test tool: built with the tests,
// never installed. The first argument names what to run.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/format/format.h"
#include "common/json/encode.h"
#include "common/json/marshal.h"
#include "testing/jsonprobe/described.h"

namespace {

using namespace qtools;

constexpr const char* kUsage = R"(usage: jsonprobe COMMAND < input
  compact [--no-escape]   the input compacted as JSON text of the extended dialect, then a line feed;
                          on a syntax error "error: MESSAGE" on standard error and status 1.
                          --no-escape leaves "<", ">" and "&" as they are
  string                  the input written as one JSON string, then a line feed
  marshal                 the input, {"type": T, "value": V}, built as a value of the codec's model
                          and written as JSON, then a line feed; on an error "error: MESSAGE" on
                          standard error and status 1
)";

constexpr int kUsageStatus = 2;

using Args = std::vector<std::string_view>;

int usage() {
  std::fputs(kUsage, stderr);
  return kUsageStatus;
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int runCompact(const Args& args, std::string_view input) {
  bool escape = true;
  for (auto arg : args) {
    if (arg != "--no-escape") return usage();
    escape = false;
  }
  std::string out;
  if (const auto err = json::compact(out, input, escape)) {
    std::cerr << format::Sprintf("error: %v\n", *err);
    return 1;
  }
  std::cout << out << '\n';
  return 0;
}

int runString(const Args& args, std::string_view input) {
  if (!args.empty()) return usage();
  json::encodeState e;
  (void)e.string(input);
  std::cout << e.buffer << '\n';
  return 0;
}

int runMarshal(const Args& args, std::string_view input) {
  if (!args.empty()) return usage();
  json::init();
  const auto out = jsonprobe::MarshalDescribed(input);
  if (!out) {
    std::cerr << format::Sprintf("error: %v\n", out.error());
    return 1;
  }
  std::cout << *out << '\n';
  return 0;
}

//! A command of the probe: its name and what it runs on the input.
struct Command {
  std::string_view name;
  int (*run)(const Args& args, std::string_view input);
};

constexpr Command kCommands[] = {
    {"compact", runCompact},
    {"string", runString},
    {"marshal", runMarshal},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  const Args args(argv + 2, argv + argc);
  for (const auto& command : kCommands) {
    if (command.name == name) return command.run(args, readAll(std::cin));
  }
  return usage();
}
