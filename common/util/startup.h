// Values a component creates once at start-up and only reads afterwards.
#pragma once

#include <memory>

namespace qtools::util {

//! A component's start-up values: made by Init, or on first use, so that
//! code that runs before start-up (tests) still finds them.
template <typename T>
class StartupValues {
 public:
  explicit StartupValues(T (*make)()) : make_(make) {}

  /// Makes the values unless they exist.
  void Init() {
    if (!values_) values_ = std::make_unique<T>(make_());
  }
  /// The values, made first when start-up has not run.
  const T& Get() {
    Init();
    return *values_;
  }

 private:
  T (*make_)();
  std::unique_ptr<T> values_;
};

}  // namespace qtools::util
