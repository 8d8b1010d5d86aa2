// The version block (see version.h).
#include "common/version/version.h"

#include "common/format/format.h"

namespace qtools::version {

const std::string_view GitRevision = QT_GIT_REVISION;

void Print(std::string_view appName, std::ostream& out) {
  // A failing standard output is ignored: there is nothing left to tell.
  out << format::Sprintf("%v version: %v\n", appName, ProductVersion)
      << format::Sprintf("git version: %v\n", GitRevision);
  out.flush();
}

}  // namespace qtools::version
