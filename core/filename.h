#pragma once

// Names of received files: a phone's requested name turned into one safe path component that
// ends in ".pdf", and the character cuts used for other phone-supplied texts. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace ruskel::filename {

// The saved name of a requested one: no separators, controls or direction marks, at most 120
// characters and 200 bytes before ".pdf", never a reserved device name, never empty.
std::string sanitize(std::string_view requested);

// The text without one final ".pdf" in any ASCII case; unchanged otherwise.
std::string strip_pdf_suffix(std::string_view text);

// The text without whitespace and "." at both ends.
std::string trim_name(std::string_view text);

// The first `count` characters of the text, cut at character boundaries.
std::string truncate_chars(std::string_view text, std::size_t count);

}  // namespace ruskel::filename
