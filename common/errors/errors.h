// Errors as values: an error is a message text; a layer that adds context
// writes its text, ": " and the cause. Results carry a value or an error up
// to the program's entry, which alone reports them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/format/format.h"

namespace qtools {

//! An error: the message text that the program's entry reports.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// The error's message.
  const std::string& Message() const { return message_; }

  bool operator==(const Error& other) const { return message_ == other.message_; }

 private:
  std::string message_;
};

/// The error's message, so that "%v" of an error is its message.
inline std::string FormatValue(const Error& e) { return e.Message(); }

/// Errorf("can't create session: %v", cause): an error with a formatted message.
template <typename... Args>
Error Errorf(std::string_view pattern, const Args&... args) {
  return Error(format::Sprintf(pattern, args...));
}

//! A value of type T or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

//! Success, or the error of an operation that yields no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace qtools
