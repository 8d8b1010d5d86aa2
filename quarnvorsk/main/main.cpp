// quarnvorsk: samples the collections of one database and writes the YAML
// schema file that describes them as relational tables.
#include <iostream>
#include <string>
#include <vector>

#include "common/db/db.h"
#include "common/json/marshal.h"
#include "common/log/log.h"
#include "common/options/options.h"
#include "common/util/standard_streams.h"
#include "common/util/util.h"
#include "common/version/version.h"
#include "quarnvorsk/output.h"
#include "quarnvorsk/quarnvorsk.h"

namespace {

using namespace qtools;

constexpr const char* kUsage =
    "<options>\n\n"
    "Export the content of a running server into .yaml files.\n\n"
    "Specify a database with -d and a collection with -c to export the schema for only that database or "
    "collection.\n\n"
    "See README.md in the source distribution for more information.";

// Start-up of the components the program carries, in dependency order.
void startUp() {
  log::Init();
  db::Init();
  json::init();
}

int commandLineError(std::string_view message) {
  log::Log(0, message);
  log::Log(0, "try 'quarnvorsk --help' for more information");
  return 3;
}

// Completes the records once the command line is read, before anything reads
// them: the log verbosity, the replica-set name and direct mode from the host
// option, and standard output when no output is named.
void completeOptions(options::ToolOptions& opts, quarnvorsk::OutputOptions& outputOpts) {
  log::SetVerbosity(&opts.Verbosity);
  const auto connection = util::ParseConnectionString(opts.Connection.Host);
  opts.ReplicaSetName = connection.SetName;
  opts.Direct = connection.SetName.empty();
  if (outputOpts.Out.empty()) outputOpts.Out = std::string(quarnvorsk::StandardOutputName);
}

int run(int argc, char** argv) {
  // Owned here for the whole run: the parser fills the records in place, and
  // everything after completeOptions only reads them.
  const auto opts = options::New("quarnvorsk", kUsage, {.Auth = true, .Connection = true, .Namespace = true});
  quarnvorsk::OutputOptions outputOpts;
  opts->AddOptions(outputOpts);

  auto positional = opts->Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!positional) {
    return commandLineError(format::Sprintf("error parsing command line options: %v", positional.error()));
  }
  if (!positional->empty()) {
    return commandLineError(format::Sprintf("positional arguments not allowed: %v", *positional));
  }
  if (opts->PrintHelp(false)) return 0;
  if (opts->General.Version) {
    version::Print("quarnvorsk");
    return 0;
  }

  completeOptions(*opts, outputOpts);
  quarnvorsk::SchemaGenerator generator(*opts, outputOpts);
  if (auto st = generator.Init(); !st) {
    log::Logf(0, "Failed: %v", st.error());
    return 1;
  }
  if (auto schema = generator.Generate(); !schema) {
    log::Logf(0, "Failed: %v", schema.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor, so that none takes a standard one.
  const Status streams = util::PrepareStandardStreams();
  startUp();
  if (!streams) {
    log::Logf(0, "Failed: %v", streams.error());
    return 1;
  }
  return run(argc, argv);
}
