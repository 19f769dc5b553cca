#pragma once

// The error value every layer returns, and the result that carries it. The system's own codes
// and texts are filled in by the platform layer (platform/system_error.hpp); code below it
// (the text helpers) makes errors of its own, with code 0.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace prefixed_replace {

/// A failure reported by the operating system: which operation failed, the system's numeric
/// code and its message text. Code 0 marks a failure the program found itself (a write that
/// took no bytes, text that is not UTF-8); `text` then says what it is.
struct SystemError {
  std::string operation;
  int code = 0;
  std::string text;
};

/// A value or the error that prevented it.
template <typename T, typename E = SystemError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace prefixed_replace
