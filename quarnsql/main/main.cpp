// Entry of the quarnsql program: runs one command and reports its error
// with a hint line; exit status 0 on success, help or version, 1 on any error.
#include <string>
#include <vector>

#include "common/db/db.h"
#include "common/json/marshal.h"
#include "common/log/log.h"
#include "common/util/standard_streams.h"
#include "quarnsql/quarnsql.h"

int main(int argc, char** argv) {
  using namespace qtools;
  // Before anything opens a descriptor, so that none takes a standard one.
  const Status streams = util::PrepareStandardStreams();
  // Start-up of the shared components the program carries, as the generator
  // runs it, although the loader uses only the logger, the password prompt
  // and the version print.
  log::Init();
  db::Init();
  json::init();
  if (!streams) {
    log::Logf(0, "%v", streams.error());
    return 1;
  }
  const Status status = quarnsql::Execute(std::vector<std::string>(argv + 1, argv + argc));
  if (!status.ok()) {
    log::Logf(0, "%v", status.error());
    log::Logf(0, "try '%s --help' for more information", "quarnsql");
    return 1;
  }
  return 0;
}
