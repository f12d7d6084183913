#pragma once

#include <cstdint>
#include <string_view>

namespace ruskel::platform {

// The hash of the embedded asset table, shared by the build-time generator and the lookup.
inline std::uint32_t asset_path_hash(std::uint32_t seed, std::string_view path) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : path) {
    h = (h ^ c) * 16777619u;
  }
  // FNV leaves the low bits poorly mixed (the lowest one ignores the seed); finish them off.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace ruskel::platform
