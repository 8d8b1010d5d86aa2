// UTF-8 decoding shared by the codec's string writer and its name checks.
#pragma once

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qtools::json {

/// The length of the well-formed UTF-8 sequence at `at` in `s` (RFC 3629)
/// with its code point in `cp`, or 0 when none begins there.
inline size_t decodeUtf8(std::string_view s, size_t at, int32_t& cp) {
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                  static_cast<utf8proc_ssize_t>(s.size() - at), &c);
  cp = c;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

/// The character at `at` in `s`, an ill-formed byte counting as U+FFFD;
/// returns how many bytes it takes (at least 1).
inline size_t decodeRune(std::string_view s, size_t at, int32_t& cp) {
  const size_t n = decodeUtf8(s, at, cp);
  if (n > 0) return n;
  cp = 0xFFFD;
  return 1;
}

}  // namespace qtools::json
