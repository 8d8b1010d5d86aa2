// Shortest round-trip float text in the general style (see floats.h).
#include "common/json/floats.h"

#include <charconv>
#include <cstring>

namespace qtools::json {

namespace {

// Shortest round-trip digits in exponent form ("-1.234567e+06"), at the given width.
std::string_view scientific(FloatText& out, double f, int bits) {
  const auto res = bits == 32 ? std::to_chars(out.data(), out.data() + out.size(), static_cast<float>(f),
                                              std::chars_format::scientific)
                              : std::to_chars(out.data(), out.data() + out.size(), f, std::chars_format::scientific);
  return std::string_view(out.data(), static_cast<size_t>(res.ptr - out.data()));
}

// The decimal exponent of an exponent-form text.
int exponentOf(std::string_view sci) {
  int exp = 0;
  const size_t e = sci.find('e');
  const char* first = sci.data() + e + 1;
  if (*first == '+') ++first;
  std::from_chars(first, sci.data() + sci.size(), exp);
  return exp;
}

// Rewrites the exponent-form text in `out` as plain decimal notation: the
// same digits with the point moved, no exponent and no point for whole numbers.
std::string_view plain(FloatText& out, std::string_view sci, int exp) {
  const bool negative = sci.front() == '-';
  std::array<char, 32> digits{};
  size_t n = 0;
  for (char c : sci.substr(0, sci.find('e'))) {
    if (c >= '0' && c <= '9') digits[n++] = c;
  }
  size_t len = 0;
  if (negative) out[len++] = '-';
  if (exp < 0) {
    out[len++] = '0';
    out[len++] = '.';
    for (int i = -1; i > exp; --i) out[len++] = '0';
    std::memcpy(out.data() + len, digits.data(), n);
    len += n;
  } else {
    const size_t intDigits = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < intDigits; ++i) out[len++] = i < n ? digits[i] : '0';
    if (n > intDigits) {
      out[len++] = '.';
      std::memcpy(out.data() + len, digits.data() + intDigits, n - intDigits);
      len += n - intDigits;
    }
  }
  return std::string_view(out.data(), len);
}

}  // namespace

std::string_view formatFloat(FloatText& out, double f, int bits) {
  const std::string_view sci = scientific(out, f, bits);
  const int exp = exponentOf(sci);
  if (exp < -4 || exp > 5) return sci;
  // The plain form is built from a copy: it is written over the same buffer.
  std::array<char, 64> copy{};
  std::memcpy(copy.data(), sci.data(), sci.size());
  return plain(out, std::string_view(copy.data(), sci.size()), exp);
}

}  // namespace qtools::json
