// The password prompt: asks on standard error and reads the password from
// standard input, without echo from a terminal and one byte per read from a
// pipe or file, so that nothing after the password is consumed.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace qtools::password {

//! The descriptors the prompt works on; standard input and standard error
//! unless a caller hands it others.
struct Streams {
  int In = 0;   // where the password is read
  int Err = 2;  // where the prompt and its line ends are written
};

/// Writes "Enter password:", reads the password from `io.In` and ends the
/// prompt's line. Returns exactly the bytes collected, or "error reading
/// password: ..." when `io.In` cannot be read (closed, or failing).
Result<std::string> Prompt(const Streams& io = {});

/// Whether `io.In` is a terminal.
bool IsTerminal(const Streams& io = {});

/// Reads one line from the terminal `io.In` with echo off and writes the
/// line end that the hidden input did not show to `io.Err`; an error as
/// Prompt's when the terminal cannot be read.
Result<std::string> GetPass(const Streams& io = {});

}  // namespace qtools::password
