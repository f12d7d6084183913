#pragma once

// Errors as values: every fallible operation of the core and the shell returns a Result, made on
// failure only through fail().

#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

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

// std::expected, with [[nodiscard]] on the type itself so that no caller drops a failure unread
// (the standard library marks only its accessors).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Unexpected = std::unexpected<Error>;

inline Unexpected fail(std::error_code code, std::string message = {}) {
  return Unexpected(Error{code, std::move(message)});
}
inline Unexpected fail(Errc code, std::string message = {}) {
  return fail(make_error_code(code), std::move(message));
}
inline Unexpected fail(Error error) {
  return Unexpected(std::move(error));
}
// An OS failure from errno (or another errno value).
inline Unexpected fail_errno(int err, std::string message = {}) {
  return fail(std::error_code(err, std::generic_category()), std::move(message));
}

}  // namespace ruskel

template <>
struct std::is_error_code_enum<ruskel::Errc> : std::true_type {};
