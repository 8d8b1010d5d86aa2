// The version block that both programs print for --version.
#pragma once

#include <iostream>
#include <string_view>

namespace qtools::version {

//! The product's version text.
inline constexpr std::string_view ProductVersion = "1.1.3";

//! The source revision recorded when the programs were built (empty when none).
extern const std::string_view GitRevision;

/// Writes "<appName> version: <ProductVersion>" and "git version: <GitRevision>",
/// one line each, to `out` (standard output unless a caller hands another).
void Print(std::string_view appName, std::ostream& out = std::cout);

}  // namespace qtools::version
