#include "core/qr.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/qr_image.h"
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
    EXPECT_EQ(ruskel::testing::decode_qr_path(code->size, code->path, dir.path()), link);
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
