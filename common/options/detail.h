// Internals of the tool options that their tests reach directly: the value
// readers of the undocumented options and the digit reader of the --verbose
// handler. No other component uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace qtools::options::detail {

//! A value read for an undocumented option, and whether it used up the next argument.
template <typename T>
struct ArgValue {
  T Value{};
  bool Consumed = false;
};

/// Reads an integer from the attached value or else the next argument.
Result<ArgValue<int64_t>> getIntArg(const std::optional<std::string>& value, const std::vector<std::string>& args);
/// Reads a text from the attached value (an empty one counts) or else the next argument.
Result<ArgValue<std::string>> getStringArg(const std::optional<std::string>& value,
                                           const std::vector<std::string>& args);
/// The integer written after the first "=" of `text` (as in "vv=3").
int64_t parseVal(std::string_view text);

}  // namespace qtools::options::detail
