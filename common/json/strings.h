// The one JSON string writer: the codec's writer and the loader's pipeline
// text both write their strings with it. It lives in encode.cpp, beside the
// compaction that shares its escapes, and needs nothing of the value model.
#pragma once

#include <string>
#include <string_view>

namespace qtools::json {

//! The escapes on which the writers of JSON strings differ: only the tab.
//! Common to all: '"' and '\\' backslashed; line feed and carriage return as
//! \n and \r; other control bytes, "<", ">" and "&" as \u00XX; U+2028 and
//! U+2029 as \u2028 and \u2029; each byte of ill-formed UTF-8 as \ufffd.
enum class StringEscapes {
  UnicodeTab,  //!< tab as \u0009, like every other control byte
  ShortTab,    //!< tab as \t
};

/// Appends `s` to `out` as one JSON string, both quotes included, with the
/// escapes `escapes`. Safe on any bytes.
void AppendString(std::string& out, std::string_view s, StringEscapes escapes);

}  // namespace qtools::json
