// Go-style message formatting: the verbs %v %s %d %q %x %X %g and %% over a
// small set of argument kinds. Every message of the system is built here, so
// message templates can be written exactly as they are meant to read.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qtools::format {

//! Types that render themselves for %v through an ADL-found FormatValue.
template <typename T>
concept SelfFormatting = requires(const T& v) {
  { FormatValue(v) } -> std::convertible_to<std::string>;
};

//! One argument of a format call, captured by kind.
class Arg {
 public:
  enum class Kind { Text, Signed, Unsigned, Float, Bool, TextList, Rendered };

  Arg(const char* text) : kind_(Kind::Text), text_(text ? text : "") {}
  Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  Arg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  Arg(bool b) : kind_(Kind::Bool), unsigned_(b ? 1 : 0) {}
  template <std::signed_integral T>
  Arg(T n) : kind_(Kind::Signed), signed_(n) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T n) : kind_(Kind::Unsigned), unsigned_(n) {}
  Arg(double d) : kind_(Kind::Float), float_(d) {}
  Arg(float d) : kind_(Kind::Float), float_(d) {}
  Arg(const std::vector<std::string>& list) : kind_(Kind::TextList), list_(list) {}
  template <SelfFormatting T>
  Arg(const T& v) : kind_(Kind::Rendered), text_(FormatValue(v)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t asSigned() const { return signed_; }
  uint64_t asUnsigned() const { return unsigned_; }
  double asFloat() const { return float_; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  std::vector<std::string> list_;
};

/// Formats `args` into `pattern`; mismatched verbs and arguments leave a
/// marker such as "%!d(string=x)" in the text instead of failing.
std::string FormatArgs(std::string_view pattern, const std::vector<Arg>& args);

/// Sprintf("creating table %s", name): the variadic entry to FormatArgs.
template <typename... Args>
std::string Sprintf(std::string_view pattern, const Args&... args) {
  return FormatArgs(pattern, std::vector<Arg>{Arg(args)...});
}

/// The text in double quotes with Go-style backslash escapes (the %q form):
/// a backslash before '"' and '\\'; every character that is not printable
/// (printable: letters, marks, numbers, punctuation, symbols, ASCII space)
/// and every byte outside UTF-8 escaped.
std::string Quote(std::string_view text);

/// The text with its control characters other than tab and line feed (C0,
/// DEL and C1, and the bytes 0x80 to 0x9F outside UTF-8) escaped as %q
/// escapes them, and everything else unchanged.
std::string EscapeControls(std::string_view text);

/// The shortest text that reads back as `d`, in the %v/%g style of Go.
std::string FormatFloat(double d);

}  // namespace qtools::format
