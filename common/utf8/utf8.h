// The one UTF-8 decoder of the system, on utf8proc: only well-formed
// sequences as RFC 3629 defines them decode (no overlong forms, no
// surrogates, nothing past U+10FFFF). Inline, since writers call it for
// every character they do not copy blindly.
#pragma once

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qtools::utf8 {

/// The length of the well-formed UTF-8 sequence at `at` in `s`, with its
/// code point in `cp`; 0 when none begins there.
inline size_t Decode(std::string_view s, size_t at, int32_t& cp) {
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                  static_cast<utf8proc_ssize_t>(s.size() - at), &c);
  cp = c;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

/// The character at `at` in `s`, an ill-formed byte counting as U+FFFD;
/// returns how many bytes it takes (at least 1).
inline size_t DecodeReplacing(std::string_view s, size_t at, int32_t& cp) {
  const size_t n = Decode(s, at, cp);
  if (n > 0) return n;
  cp = 0xFFFD;
  return 1;
}

}  // namespace qtools::utf8
