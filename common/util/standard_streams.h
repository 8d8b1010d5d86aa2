// Start-up of a program's process: its standard descriptors and SIGPIPE, set
// before the program opens any file or socket.
#pragma once

#include "common/errors/errors.h"

namespace qtools::util {

/// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null, so
/// that no file or socket opened later takes its number: standard input so
/// that reads fail, standard output so that writes fail, standard error so
/// that writes vanish. Then ignores SIGPIPE, so that a write to a pipe whose
/// reader has gone fails with EPIPE instead of ending the process.
Status PrepareStandardStreams();

}  // namespace qtools::util
