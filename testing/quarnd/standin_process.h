// The quarnd-standin executable serving a data file, for the tests that run
// programs against it or need the server in a process of its own (with its
// own environment, a keytab say).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/process/process.h"

namespace qtools::testing {

//! A running stand-in executable; killed when the object goes.
class StandinProcess {
 public:
  /// Writes `data` to data.yaml in `dir` and starts the executable `path` on
  /// it with `args`, `env` laid over the test's environment.
  StandinProcess(const std::string& path, const std::filesystem::path& dir, const std::string& data,
                 std::vector<std::string> args = {}, const Environment& env = {});
  /// The port it listens on; empty when it did not start.
  const std::string& Port() const { return port_; }
  /// What it wrote instead of announcing its port, when it did not start.
  const std::string& StartError() const { return startError_; }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::string port_;
  std::string startError_;
};

}  // namespace qtools::testing
