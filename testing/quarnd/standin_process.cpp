// The stand-in executable for tests (see standin_process.h).
#include "testing/quarnd/standin_process.h"

#include <fstream>

namespace qtools::testing {

StandinProcess::StandinProcess(const std::string& path, const std::filesystem::path& dir, const std::string& data,
                               std::vector<std::string> args, const Environment& env) {
  const std::filesystem::path file = dir / "data.yaml";
  std::ofstream(file) << data;
  args.insert(args.begin(), {"--data", file.string()});
  process_ = std::make_unique<BackgroundProcess>(path, args, env);
  // It announces "listening on HOST:PORT" once it accepts connections.
  const std::string line = process_->ReadLine();
  const auto colon = line.rfind(':');
  if (line.starts_with("listening on ") && colon != std::string::npos) {
    port_ = line.substr(colon + 1);
  } else {
    startError_ = line;
  }
}

}  // namespace qtools::testing
