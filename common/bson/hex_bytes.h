// Test helper: bytes written as hexadecimal digits, so that tests can spell
// out wire bytes by hand ("16 00 00 00 02 ...").
#pragma once

#include <string>
#include <string_view>

namespace qtools::bson::testsupport {

/// The bytes that `hex` spells; blanks are ignored so vectors can be grouped.
inline std::string HexBytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

}  // namespace qtools::bson::testsupport
