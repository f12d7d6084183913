#pragma once

#include <cstdint>

namespace ruskel::testing {

// Where the test engines' settable clocks start (2023-11-14T22:13:20Z), so that the times in
// expected texts never move.
inline constexpr std::int64_t kStartMs = 1700000000000;

}  // namespace ruskel::testing
