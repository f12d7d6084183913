/*
 * Checks the core's error codes and the Result helpers. Each Errc value converts to a
 * std::error_code in the category named ruskel, with its own message, and never equals the
 * generic-category code that has the same number. fail() builds a failed result, and fail_errno
 * turns an errno into the matching std::errc code.
 */
#include "core/result.h"

#include <array>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace ruskel {
namespace {

TEST(ErrorCategory, NamesEachKindOfTheCore) {
  struct Case {
    Errc code;
    const char* text;
  };
  const std::array cases{
      Case{Errc::invalid_data, "invalid data"},
      Case{Errc::unexpected_eof, "unexpected end of file"},
      Case{Errc::other, "other error"},
      Case{Errc::timed_out, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::error_code code = c.code;
    EXPECT_EQ(code.category().name(), std::string("ruskel"));
    EXPECT_EQ(code.message(), c.text);
    EXPECT_NE(code, std::error_code(static_cast<int>(c.code), std::generic_category()));
  }
}

TEST(ErrorCategory, AnErrorWithoutMessageReadsAsItsCode) {
  // With no message given, text() falls back to the code's message; a given message replaces it.
  const Result<void> bare = fail(Errc::timed_out);
  EXPECT_EQ(bare.error().text(), "timed out");
  const Result<int> told = fail(Errc::timed_out, "no answer in 25 s");
  EXPECT_EQ(told.error().text(), "no answer in 25 s");
  const Result<void> full = fail_errno(ENOSPC);
  EXPECT_EQ(full.error().code, std::errc::no_space_on_device);
}

}  // namespace
}  // namespace ruskel
