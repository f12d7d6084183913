#pragma once

// The protocol's cryptography: random values, digests, MACs, base64 and the canonical texts that
// a phone and the companion sign. Stateless; safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace ruskel::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// Random values from the OS source (getentropy). A failing source is unrecoverable: these abort
// the operation by throwing std::runtime_error("OS random number generator unavailable: ...").
std::uint32_t random_u32();
std::array<std::uint8_t, 16> random_16();
void random_fill(std::span<std::uint8_t> out);

// Lowercase hexadecimal, high nibble first.
std::string hex(ByteView bytes);
// Eight lowercase hex digits of a random_u32 in memory order (temp names, write tests).
std::string random_tag();

}  // namespace ruskel::crypto
