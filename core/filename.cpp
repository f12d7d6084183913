#include "core/filename.h"

#include <algorithm>
#include <array>

#include "core/util.h"

namespace ruskel::filename {
namespace {

constexpr std::string_view kPdfSuffix = ".pdf";
constexpr std::size_t kMaxChars = 120;
constexpr std::size_t kMaxBytes = 200;
constexpr std::string_view kEmptyName = "Scan";

// Characters that a file name must not carry: separators and characters that file systems or
// Finder treat specially, controls, direction marks, and whitespace (collapsed to one space).
bool is_unwanted(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
    case 0x200e:
    case 0x200f:
      return true;
    default:
      break;
  }
  return util::is_control(c) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         util::is_white_space(c);
}

bool is_white_space_or_dot(char32_t c) {
  return c == U'.' || util::is_white_space(c);
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9, judged on the part before the first "." without
// its trailing whitespace, in any ASCII case.
bool is_reserved(std::string_view name) {
  std::string stem(util::trim_chars(name.substr(0, name.find('.')), util::is_white_space));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string strip_pdf_suffix(std::string_view text) {
  // ASCII bytes never sit inside a multi-byte character, so the last four bytes are the last
  // four characters whenever they spell ".pdf".
  if (text.size() >= kPdfSuffix.size()) {
    const std::string_view tail = text.substr(text.size() - kPdfSuffix.size());
    if (std::equal(tail.begin(), tail.end(), kPdfSuffix.begin(),
                   [](char a, char b) { return ascii_upper(a) == ascii_upper(b); })) {
      text.remove_suffix(kPdfSuffix.size());
    }
  }
  return std::string(text);
}

std::string trim_name(std::string_view text) {
  return util::to_valid_utf8(util::trim_chars(text, is_white_space_or_dot));
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    util::append_utf8(out, util::next_char(text, pos));
  }
  return out;
}

std::string sanitize(std::string_view requested) {
  const std::string stem = strip_pdf_suffix(requested);

  std::string cleaned;
  bool in_run = false;
  for (std::size_t pos = 0; pos < stem.size();) {
    const char32_t c = util::next_char(stem, pos);
    if (is_unwanted(c)) {
      if (!in_run)
        cleaned.push_back(' ');
      in_run = true;
    } else {
      util::append_utf8(cleaned, c);
      in_run = false;
    }
  }

  std::string name = truncate_chars(trim_name(cleaned), kMaxChars);
  util::cut_to_bytes(name, kMaxBytes);
  name = trim_name(name);

  if (is_reserved(name)) {
    name.insert(std::min(name.find('.'), name.size()), 1, '_');
  }
  if (name.empty()) {
    name = kEmptyName;
  }
  name.append(kPdfSuffix);
  return name;
}

}  // namespace ruskel::filename
