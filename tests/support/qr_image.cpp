/*
 * Turns the SVG path of a QR code into a greyscale PGM image and runs zbarimg on it, so a test
 * checks the drawn code rather than the text it was built from. pgm_from_path paints each segment
 * at four pixels per module inside a four-module margin. decode_qr_path writes that image into the
 * scratch folder and returns what the tool printed, without its final newline.
 */
#include "tests/support/qr_image.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace ruskel::testing {
namespace {

// Paints the dark modules that a path names into a greyscale image, checking each segment's
// form on the way.
std::string pgm_from_path(std::uint32_t size, const std::string& path) {
  constexpr std::uint32_t kScale = 4;
  constexpr std::uint32_t kQuiet = 4;
  // With size 21 the side is (21 + 2·4) · 4 = 116 pixels, and every pixel starts white.
  const std::uint32_t side = (size + 2 * kQuiet) * kScale;
  std::string pixels(std::size_t{side} * side, '\xff');
  std::istringstream in(path);
  char m = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t n = 0;
  std::string rest;
  // Each segment must read as "M x y h n v1 h-n z": a run one module tall and n modules wide,
  // starting at module (x, y).
  while (in >> m >> x >> y) {
    EXPECT_EQ(m, 'M');
    in.ignore(1);  // 'h'
    in >> n;
    std::getline(in, rest, 'z');
    EXPECT_EQ(rest, "v1h-" + std::to_string(n));
    for (std::uint32_t py = (y + kQuiet) * kScale; py < (y + kQuiet + 1) * kScale; ++py) {
      for (std::uint32_t px = (x + kQuiet) * kScale; px < (x + n + kQuiet) * kScale; ++px) {
        pixels[std::size_t{py} * side + px] = '\0';
      }
    }
  }
  return "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" + pixels;
}

}  // namespace

std::string decode_qr_path(std::uint32_t size, const std::string& path,
                           const std::filesystem::path& scratch_dir) {
  const auto image = scratch_dir / "code.pgm";
  std::ofstream(image, std::ios::binary) << pgm_from_path(size, path);
  std::string out = command_output("zbarimg --quiet --raw '" + image.string() + "' 2>/dev/null");
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

}  // namespace ruskel::testing
