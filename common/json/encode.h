// The text operations of the extended JSON codec's writer: JSON strings with
// the codec's escapes, and compaction of JSON text that a value writes for
// itself (checked by the extended scanner, insignificant white space dropped,
// characters unsafe in HTML or script text escaped).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/json/scanner.h"
#include "common/json/types.h"

namespace qtools::json {

//! The writer's state for one top-level write: the output, and a scratch
//! area in which number text is formatted before it is appended.
struct encodeState {
  std::string buffer;              // the output
  std::array<char, 64> scratch{};  // number text, formatted without an allocation

  /// Appends text `s` as one JSON string: "<", ">", "&", U+2028, U+2029 and
  /// control bytes escaped, each byte of ill-formed UTF-8 as \ufffd. Returns
  /// the number of bytes appended, both quotes counted. Cannot fail.
  int64_t string(std::string_view s);
  /// The same for a byte list, such as a value's plain-text form.
  int64_t stringBytes(std::string_view b);

  /// Writes `v` (holding nothing: null) into the buffer; an error raised by a
  /// writer ends the write and is returned, the buffer then being partial.
  Status marshal(const Any& v);
  /// Writes one value with the quoted flag off.
  void reflectValue(const Value& v);
  /// Raises `err`: unwinds the write to marshal, which returns it.
  [[noreturn]] void error(Error err);
};

/// Appends the JSON text `src` to `dst` without its insignificant white space,
/// with "<", ">" and "&" escaped when `escape` is set and U+2028 and U+2029
/// always. When the scanner rejects `src`, returns its error and leaves `dst`
/// as it was. Safe on any bytes.
[[nodiscard]] std::optional<SyntaxError> compact(std::string& dst, std::string_view src, bool escape);

}  // namespace qtools::json
