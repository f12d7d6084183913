/*
 * Encodes text as a QR symbol with libqrencode and copies the module bits into a Matrix. A second
 * step turns a matrix into SVG path data with one rectangle per horizontal run of dark modules.
 * svg chains the two steps and reduces any failure to nothing.
 */
#include "core/qr.h"

#include <cerrno>
#include <memory>

#include <qrencode.h>

namespace ruskel::qr {

Result<Matrix> encode(std::string_view text) {
  // The copy gives the C API a zero-terminated buffer. An embedded zero byte would end the text
  // there, so it is refused instead.
  const std::string text_z(text);
  if (text_z.find('\0') != std::string::npos) {
    return fail(Errc::invalid_data, "QR text holds a zero byte");
  }
  // Version 0 asks for the smallest version that holds the data; QR_MODE_8 lets the encoder split
  // the text into numeric, alphanumeric and byte segments itself.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text_z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    const int err = errno;
    // On failure the library reports the cause in errno. A zero errno becomes EINVAL so that the
    // result always carries a failure code.
    return fail_errno(err == 0 ? EINVAL : err, "QR encoding failed");
  }
  Matrix matrix;
  matrix.size = static_cast<std::uint32_t>(code->width);
  const std::size_t modules = std::size_t{matrix.size} * matrix.size;
  matrix.dark.resize(modules);
  for (std::size_t i = 0; i < modules; ++i) {
    matrix.dark[i] = (code->data[i] & 1U) != 0;  // bit 0 is the module's colour
  }
  return matrix;
}

std::string svg_path(const Matrix& matrix) {
  std::string path;
  for (std::uint32_t y = 0; y < matrix.size; ++y) {
    std::uint32_t x = 0;
    while (x < matrix.size) {
      if (!matrix.at(x, y)) {
        ++x;
        continue;
      }
      // In row 2, dark modules at x 3, 4 and 5 form one run of 3 and give "M3 2h3v1h-3z": a 3-by-1
      // rectangle at module 3, 2.
      std::uint32_t run = 1;
      while (x + run < matrix.size && matrix.at(x + run, y)) {
        ++run;
      }
      const std::string n = std::to_string(run);
      path += 'M' + std::to_string(x) + ' ' + std::to_string(y) + 'h' + n + "v1h-" + n + 'z';
      x += run;
    }
  }
  return path;
}

std::optional<QrSvg> svg(std::string_view text) {
  auto matrix = encode(text);
  if (!matrix) {
    return std::nullopt;
  }
  return QrSvg{matrix->size, svg_path(*matrix)};
}

}  // namespace ruskel::qr
