// The codec's text of a floating-point number: the shortest decimal text that
// reads back as the same value at 32 or 64 bits, in the general style (plain
// for decimal exponents from -4 to 5, exponent form otherwise). Shared by the
// float writer, the default text of float values and json::NumberFloat.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qtools::json {

//! Room for the longest text formatFloat writes.
using FloatText = std::array<char, 64>;

/// Writes finite `f` into `out`, rounded to `bits` (32 or 64) first, as in
/// 3, 0.5, 100000, 1e+06, 1.234567e+06, 1e-05, -0; returns the text.
std::string_view formatFloat(FloatText& out, double f, int bits);

}  // namespace qtools::json
