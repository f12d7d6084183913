#include "core/qr.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ruskel::qr {
namespace {

// Builds a matrix from rows of '#' (dark) and '.' (light).
Matrix matrix_of(const std::vector<std::string>& rows) {
  Matrix m;
  m.size = static_cast<std::uint32_t>(rows.size());
  for (const auto& row : rows) {
    for (char c : row) {
      m.dark.push_back(c == '#');
    }
  }
  return m;
}

TEST(QrPath, OneSegmentPerRunAndRunsStopAtRowEnd) {
  std::vector<std::string> rows(21, std::string(21, '.'));
  rows[0] = "#######.#............";
  rows[1] = "..................###";  // ends at the row's end...
  rows[2] = "##...................";  // ...and does not run on into the next row
  EXPECT_EQ(svg_path(matrix_of(rows)), "M0 0h7v1h-7zM8 0h1v1h-1zM18 1h3v1h-3zM0 2h2v1h-2z");
  EXPECT_EQ(svg_path(matrix_of({".."})), "");
}

// Paints the dark modules that a path names into a greyscale image with a quiet zone, so the
// decoder reads exactly what the pairing screen would draw.
std::string pgm_from_path(std::uint32_t size, const std::string& path) {
  constexpr std::uint32_t kScale = 4;
  constexpr std::uint32_t kQuiet = 4;
  const std::uint32_t side = (size + 2 * kQuiet) * kScale;
  std::string pixels(std::size_t{side} * side, '\xff');
  std::istringstream in(path);
  char m = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t n = 0;
  std::string rest;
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

std::string decode_with_zbar(const std::filesystem::path& image) {
  const std::string cmd = "zbarimg --quiet --raw '" + image.string() + "' 2>/dev/null";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    return {};
  }
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t got = 0;
  while ((got = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
    out.append(buf.data(), got);
  }
  ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

TEST(QrSvg, PathDecodesBackToTheLink) {
  ruskel::testing::TempDir dir;
  // Pairing links for a short and for a long display name (the payload grows with the name).
  const std::array links{
      std::string("ruskel://pair?p=eyJ2IjoxLCJpZCI6ImFiYyIsIm5hbWUiOiJNYWMifQ"),
      "ruskel://pair?p=" + std::string(900, 'Q') + "-_" + std::string(300, 'z'),
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.size());
    const auto code = svg(link);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ((code->size - 17) % 4, 0U);
    const auto image = dir / "code.pgm";
    std::ofstream(image, std::ios::binary) << pgm_from_path(code->size, code->path);
    EXPECT_EQ(decode_with_zbar(image), link);
  }
}

TEST(QrEncode, LevelMInTheSmallestVersion) {
  struct Case {
    std::string text;
    std::uint32_t size;
  };
  // Capacities of version 1 at level M: 14 bytes, 34 digits (level L would hold 17 and 41).
  const std::array cases{
      Case{std::string(14, 'a'), 21},
      Case{std::string(15, 'a'), 25},
      Case{std::string(34, '7'), 21},
      Case{std::string(35, '7'), 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto matrix = encode(c.text);
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(matrix->size, c.size);
    EXPECT_EQ(matrix->dark.size(), std::size_t{c.size} * c.size);
  }
}

TEST(QrEncode, TooLongOrZeroByteTextHasNoCode) {
  EXPECT_FALSE(svg(std::string(2400, 'x')).has_value());  // version 40-M holds 2331 bytes
  EXPECT_FALSE(encode(std::string("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace ruskel::qr
