#include "core/crypto.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ruskel::crypto {

void random_fill(std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxPerCall = 256;  // getentropy's limit
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kMaxPerCall);
    if (getentropy(out.data(), n) != 0) {
      throw std::runtime_error(std::string("OS random number generator unavailable: ") +
                               std::strerror(errno));
    }
    out = out.subspan(n);
  }
}

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> bytes{};
  random_fill(bytes);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::array<std::uint8_t, 16> random_16() {
  std::array<std::uint8_t, 16> bytes{};
  random_fill(bytes);
  return bytes;
}

std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string random_tag() {
  const std::uint32_t value = random_u32();
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &value, sizeof value);
  return hex(bytes);
}

}  // namespace ruskel::crypto
