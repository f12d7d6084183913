#pragma once

// Small pure helpers shared across the core: reading UTF-8 and numbers, cutting and decoding
// texts, cleaning display names, folder labels and time texts. None keeps state or fails.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruskel::util {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Reads the character at `pos` and moves `pos` past it. An ill-formed sequence reads as U+FFFD
// and spans its longest well-formed start (at least one byte), so any bytes can be walked.
char32_t next_char(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// C0 controls, DEL and C1 controls.
bool is_control(char32_t c);

// The text without the characters that `drop` selects at either end.
std::string_view trim_chars(std::string_view text, bool (*drop)(char32_t));
// Removes whole characters from the end of valid UTF-8 until at most `max_bytes` remain.
void cut_to_bytes(std::string& text, std::size_t max_bytes);

bool is_ascii_digit(char c);
// An unsigned decimal with one optional leading "+" (leading zeros allowed); nothing for any other
// text, an empty one, or a value above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
// A decimal floating-point number: optional sign, digits with an optional fraction, optional
// exponent. Nothing for any other text (words like inf and NaN included).
std::optional<double> parse_decimal(std::string_view text);

// Whether every character is one of 0-9 and a-f (true for an empty text).
bool is_lower_hex(std::string_view text);
// Each "%" with two hex digits (either case) becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view text);
// The parts between the separators, empty ones included: one part for a text without any.
std::vector<std::string_view> split(std::string_view text, char separator);

// A display name with whitespace runs collapsed to one space, control characters dropped and at
// most 63 bytes; possibly empty.
std::string clean_display_name(std::string_view text);

// A folder's path relative to the home folder ("Documents/Ruskel"), or the whole path when it is
// not inside it or is the home folder itself.
std::string folder_label(const std::filesystem::path& folder);

// Milliseconds since the Unix epoch; 0 for an instant before it.
std::int64_t epoch_ms(std::chrono::system_clock::time_point instant);
std::int64_t now_ms();

// UTC text "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the epoch (negative ones included).
std::string iso_time(std::int64_t ms);

}  // namespace ruskel::util
