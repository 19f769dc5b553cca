#pragma once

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

/// The error the system reported for the call that just failed (errno on POSIX,
/// GetLastError on Windows), tagged with `operation`.
SystemError last_system_error(const char* operation);

/// The error with the system's numeric code `code`.
SystemError system_error(const char* operation, int code);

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
