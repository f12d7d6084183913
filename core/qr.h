#pragma once

// QR codes (ISO/IEC 18004, Model 2, level M) of short texts such as the pairing link, and the SVG
// path that the pairing screen draws them with. Pure; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ruskel::qr {

// The module matrix of one symbol, without a quiet zone; row-major, true is dark.
struct Matrix {
  std::uint32_t size = 0;
  std::vector<bool> dark;

  bool at(std::uint32_t x, std::uint32_t y) const { return dark[std::size_t{y} * size + x]; }
};

// The code as the pairing screen draws it: modules per side, and the dark modules as SVG path
// data in module units with the top-left module at 0 0.
struct QrSvg {
  std::uint32_t size = 0;
  std::string path;
};

// Encodes text at level M in the smallest version (1 to 40) that holds it, with the encoder's own
// segmentation and mask choice. Fails when the text is too long or holds a zero byte.
Result<Matrix> encode(std::string_view text);

// One "M{x} {y}h{n}v1h-{n}z" segment per horizontal run of dark modules, rows top to bottom.
std::string svg_path(const Matrix& matrix);

// encode + svg_path; nothing when the text cannot be encoded.
std::optional<QrSvg> svg(std::string_view text);

}  // namespace ruskel::qr
