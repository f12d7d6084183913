#pragma once

// Errors as values. The API is the subset of std::expected that the code uses, so the alias can
// become std::expected once the toolchain has it. Results are made only through fail() and the
// value constructors.

#include <cassert>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace ruskel {

// The core's own error kinds, beside the OS's errno values.
enum class Errc {
  invalid_data = 1,    // content that is not what it should be
  unexpected_eof = 2,  // content that stops too early
  other = 3,           // anything else (e.g. a path without a JSON form)
  timed_out = 4,
};

const std::error_category& ruskel_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), ruskel_category()};
}

struct Error {
  std::error_code code;
  std::string message;  // for logs; never holds secrets

  // The message, or the code's own text when there is none.
  std::string text() const { return message.empty() ? code.message() : message; }
};

struct Unexpected {
  Error error;
};

inline Unexpected fail(std::error_code code, std::string message = {}) {
  return Unexpected{Error{code, std::move(message)}};
}
inline Unexpected fail(Errc code, std::string message = {}) {
  return fail(make_error_code(code), std::move(message));
}
inline Unexpected fail(Error error) {
  return Unexpected{std::move(error)};
}
// An OS failure from errno (or another errno value).
inline Unexpected fail_errno(int err, std::string message = {}) {
  return fail(std::error_code(err, std::generic_category()), std::move(message));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : state_(value) {}
  Result(T&& value) : state_(std::move(value)) {}
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, Unexpected> && !std::is_same_v<std::decay_t<U>, T>)
      Result(U&& value)
      : state_(T(std::forward<U>(value))) {}
  Result(Unexpected failure) : state_(std::move(failure.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::move(std::get<0>(state_));
  }
  const Error& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!has_value());
    return std::move(std::get<1>(state_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Unexpected failure) : error_(std::move(failure.error)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace ruskel

template <>
struct std::is_error_code_enum<ruskel::Errc> : std::true_type {};
