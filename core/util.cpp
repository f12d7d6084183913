/*
 * Implements the shared text, number and time helpers over string_views. next_char decodes one
 * UTF-8 character at a time and append_utf8 encodes one; the cleaning, trimming, labelling and
 * repairing functions walk text with the first and write with the second. The number parsers check
 * their grammar by hand before converting. iso_time turns milliseconds into a civil UTC date with
 * floor division, so instants before the epoch land on the right day. home_folder reads the
 * environment and the password database on each call.
 */
#include "core/util.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace ruskel::util {
namespace {

// The byte limit clean_display_name cuts to, before it trims trailing white space.
constexpr std::size_t kDisplayNameMaxBytes = 63;

// Returns the digit's value in either case, or -1 for any other character; percent_decode treats
// -1 as not hex.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Division that rounds toward negative infinity. C++ truncates toward zero, so -1 / 1000 is 0
// there, and the remainder test lowers that to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0))
    --q;
  return q;
}

// Remainder with the divisor's sign: -1 % 1000 is -1 in C++ and is shifted here to 999.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r != 0 && (r < 0) != (b < 0) ? r + b : r;
}

// HOME wins when it is set and not empty; otherwise the password database entry for the real user
// ID is used.
std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it reports no limit, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return std::nullopt;
}

// Path components without the empty and "." ones, so "/home/u/" and "/home/./u" match "/home/u".
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& part : path) {
    if (!part.empty() && part != ".")
      out.push_back(part);
  }
  return out;
}

}  // namespace

char32_t next_char(std::string_view text, std::size_t& pos) {
  assert(pos < text.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  ++pos;
  if (lead < 0x80)
    return lead;

  // Well-formed sequences (Unicode table 3-7): the lead fixes the length and the range of the
  // second byte, which excludes overlong forms, surrogates and values above U+10FFFF.
  std::size_t trailing = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    trailing = 1;
    value = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    trailing = 2;
    value = lead & 0x0fu;
    if (lead == 0xe0)
      low = 0xa0;
    if (lead == 0xed)
      high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    trailing = 3;
    value = lead & 0x07u;
    if (lead == 0xf0)
      low = 0x90;
    if (lead == 0xf4)
      high = 0x8f;
  } else {
    // A stray continuation byte or an unused lead byte such as 0xc0 reads as U+FFFD and consumes
    // one byte.
    return kReplacementChar;
  }
  for (; trailing > 0; --trailing) {
    // A missing or out-of-range trailing byte ends the sequence without being consumed, so it is
    // read again as the start of the next character: E0 80 gives U+FFFD for E0, then U+FFFD for
    // 80.
    if (pos >= text.size() || byte(pos) < low || byte(pos) > high)
      return kReplacementChar;
    // Each trailing byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (byte(pos) & 0x3fu);
    ++pos;
    // Only the first trailing byte has a narrowed range.
    low = 0x80;
    high = 0xbf;
  }
  return value;
}

// Uses the shortest encoding for the value: 0xE9 gives C3 A9, and U+FFFD gives EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  const auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  const auto v = static_cast<std::uint32_t>(c);
  if (v < 0x80) {
    put(v);
  } else if (v < 0x800) {
    put(0xc0 | (v >> 6));
    put(0x80 | (v & 0x3f));
  } else if (v < 0x10000) {
    put(0xe0 | (v >> 12));
    put(0x80 | ((v >> 6) & 0x3f));
    put(0x80 | (v & 0x3f));
  } else {
    put(0xf0 | (v >> 18));
    put(0x80 | ((v >> 12) & 0x3f));
    put(0x80 | ((v >> 6) & 0x3f));
    put(0x80 | (v & 0x3f));
  }
}

// Decoding and then re-encoding leaves valid text unchanged byte for byte and turns each
// ill-formed sequence into EF BF BD.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();)
    append_utf8(out, next_char(text, pos));
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Walks the whole text once. begin is the start of the first kept character and end is the byte
// after the last one, so dropped characters in the middle stay. When nothing is kept, begin stays
// past end and the result is empty.
std::string_view trim_chars(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!drop(next_char(text, pos))) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// When the byte at the limit is a continuation byte, the cut would split a character, so the cut
// moves back to that character's lead byte and the whole character goes. With a limit of 63 and é
// in bytes 62 and 63, 62 bytes remain.
void cut_to_bytes(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xc0) == 0x80)
    --cut;
  text.resize(cut);
}

// A space is only ever written before a word, so leading white space never reaches the output. The
// final trim removes a space left at the end by the byte cut or by a last word made only of
// controls.
std::string clean_display_name(std::string_view text) {
  std::string out;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      in_word = false;
      continue;
    }
    // A word's separating space depends on the output so far, so a word of controls alone
    // still adds its space once something precedes it.
    if (!in_word) {
      in_word = true;
      if (!out.empty())
        out.push_back(' ');
    }
    if (!is_control(c))
      append_utf8(out, c);
  }
  // The cut comes after collapsing, so the limit counts the bytes that are actually kept.
  cut_to_bytes(out, kDisplayNameMaxBytes);
  return std::string(trim_chars(out, is_white_space));
}

std::string folder_label(const std::filesystem::path& folder) {
  // Paths are compared component by component, so /home/u does not match /home/user, and a
  // trailing slash or "." makes no difference. Home /home/u and folder /home/u/Documents/Ruskel
  // give "Documents/Ruskel".
  if (const std::optional<std::filesystem::path> home = home_folder()) {
    const std::vector<std::filesystem::path> home_parts = components(*home);
    const std::vector<std::filesystem::path> parts = components(folder);
    // The folder needs strictly more parts than home, so the home folder itself keeps its full
    // path.
    if (parts.size() > home_parts.size() &&
        std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
      std::filesystem::path rest;
      for (std::size_t i = home_parts.size(); i < parts.size(); ++i)
        rest /= parts[i];
      // Path bytes need not be UTF-8, so the label is repaired for display.
      return to_valid_utf8(rest.native());
    }
  }
  return to_valid_utf8(folder.native());
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = instant.time_since_epoch();
  // duration_cast truncates toward zero, so negative counts are clamped here first.
  if (since_epoch.count() < 0)
    return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_ms() {
  return epoch_ms(std::chrono::system_clock::now());
}

std::string iso_time(std::int64_t ms) {
  // Floor division keeps the millisecond, the second of the day and the day count on the right
  // side of zero. ms = -1 gives millisecond 999, seconds -1, second of day 86399 and days -1,
  // which prints as 1969-12-31T23:59:59.999Z.
  const std::int64_t millisecond = floor_mod(ms, 1000);
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t second_of_day = floor_mod(seconds, 86400);
  const std::int64_t days = floor_div(seconds, 86400);

  // Civil date from a day count, with eras of 400 years starting on 0000-03-01.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floor_div(shifted, 146097);
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months are counted from March so that February, with its leap day, comes last. month_index 10
  // and 11 are January and February of the next year, which is why one is added to the year.
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + 400 * era + (month <= 2 ? 1 : 0);

  // Four digits at least, after the sign of a year before year 0.
  char text[192];
  std::snprintf(text, sizeof text,
                "%s%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64
                ".%03" PRId64 "Z",
                year < 0 ? "-" : "", year < 0 ? -year : year, month, day, second_of_day / 3600,
                second_of_day % 3600 / 60, second_of_day % 60, millisecond);
  return text;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This test keeps value * 10 + digit at or below max without overflow. With max 65535, 6553
    // followed by 5 passes because (65535 - 5) / 10 is 6553, while 6553 followed by 6 fails
    // because (65535 - 6) / 10 is 6552. digit > max is tested first so that max - digit cannot
    // wrap for a max below 9.
    if (digit > max || value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The grammar is checked by hand because from_chars would also accept words such as inf and nan.
// The sign is consumed here and applied after conversion, because from_chars does not take a
// leading "+".
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t pos = 0;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    ++pos;
  }
  const std::size_t number_start = pos;
  std::size_t digits = 0;
  while (pos < text.size() && is_ascii_digit(text[pos])) {
    ++pos;
    ++digits;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_ascii_digit(text[pos])) {
      ++pos;
      ++digits;
    }
  }
  // At least one digit is needed before or after the point, so "." and "-.e5" are rejected.
  if (digits == 0) {
    return std::nullopt;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      ++pos;
    }
    const std::size_t exponent_start = pos;
    while (pos < text.size() && is_ascii_digit(text[pos])) {
      ++pos;
    }
    if (pos == exponent_start) {
      return std::nullopt;
    }
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  double value = 0;
  const char* first = text.data() + number_start;
  // Conversion starts after the sign, so "+2.5" and "-2.5" both convert 2.5 before the sign is
  // applied.
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  // Out of range is either not finite or so close to zero that no clock agrees with it.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

// A "%" without two hex digits after it, as in "%zz" or a trailing "%4", is copied as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Together with the loop's ++i this skips both hex digits, so a decoded byte is never
      // decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Each separator ends one part and starts the next, so "a,,b" gives "a", "" and "b", and a
// trailing separator gives a last empty part. The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace ruskel::util
