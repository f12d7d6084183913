#pragma once

// The protocol's cryptography: random values, digests, MACs, base64 and the canonical texts that
// a phone and the companion sign. Stateless; safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace ruskel::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;
using OfferSecret = std::array<std::uint8_t, 16>;
// A pairing's keys: the MAC key (bytes 0..31) followed by the chunk key (bytes 32..63).
using PairKeys = std::array<std::uint8_t, 64>;

// Random values from the OS source (through libsodium). They cannot fail: should the source ever
// be gone, libsodium ends the process rather than hand out predictable values.
std::uint32_t random_u32();
std::array<std::uint8_t, 16> random_16();
void random_fill(std::span<std::uint8_t> out);

// Lowercase hexadecimal, high nibble first.
std::string hex(ByteView bytes);
// Eight lowercase hex digits of a random_u32 in memory order (temp names, write tests).
std::string random_tag();

Digest sha256(ByteView bytes);

// SHA-256 over data that arrives in pieces (files hashed chunk by chunk). Like sha256(), it fails
// only for lack of memory (std::bad_alloc).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView bytes);
  // The digest of everything passed to update(); call once.
  Digest finish();
  // The digest of everything so far, leaving the computation open for more.
  Digest digest_so_far() const;

 private:
  // libcrypto's digest context, kept opaque so callers need no OpenSSL header.
  struct Context;
  Context* context_;
};

// A sealed chunk: the 24-byte nonce, the ciphertext, the 16-byte Poly1305 tag.
inline constexpr std::size_t kChunkNonceBytes = 24;
inline constexpr std::size_t kChunkOverhead = kChunkNonceBytes + 16;

// The associated data that binds a chunk to its place in its transfer.
std::string chunk_associated_data(std::string_view transfer_id, std::uint64_t index,
                                  std::uint64_t total_chunks);

// Opens a sealed chunk (XChaCha20-Poly1305) into `plain`, which holds exactly
// sealed.size() - kChunkOverhead bytes; fails (bad_message) when the tag does not verify (`plain`
// is then all zeros).
Result<void> open_chunk(const Key32& chunk_key, ByteView sealed, std::string_view associated_data,
                        std::span<std::uint8_t> plain);

Digest hmac_sha256(const Key32& key, ByteView message);

// HKDF-SHA-256 (RFC 5869) into `out` (at most 255 * 32 bytes).
void hkdf_sha256(const Key32& salt, ByteView input_key, ByteView info, std::span<std::uint8_t> out);

// base64 with the URL-safe alphabet and no padding.
std::string b64_encode(ByteView bytes);
// Reads either alphabet, with or without padding; nothing for any other text.
std::optional<Bytes> b64_decode(std::string_view text);

// The base64 HMAC of `message` under `key` (43 characters).
std::string sign(const Key32& key, ByteView message);
// Whether `signature` (base64, either alphabet) is the HMAC of `message`; constant-time compare.
bool verify_mac(const Key32& key, ByteView message, std::string_view signature);

// The texts a phone signs and the companion checks; arguments are used byte for byte.
std::string request_string(std::string_view method, std::string_view path,
                           std::string_view phone_id, std::string_view time, std::string_view nonce,
                           std::string_view body_sha256);
std::string pair_proof_string(std::string_view companion_id, std::string_view phone_id,
                              std::string_view phone_public_key_text);
std::string pair_confirm_string(std::string_view companion_id, std::string_view phone_id);

// X25519 (RFC 7748); nothing when the result is all zeros (a small-order point).
std::optional<Key32> x25519(const Key32& scalar, const Key32& point);

// The keys of a new pairing from an X25519 agreement. Fails, without detail, for a phone key
// that is not 32 bytes or that gives the all-zero shared secret.
Result<PairKeys> derive_pair_keys(const Key32& identity_secret, ByteView phone_public_key,
                                  const OfferSecret& offer_secret, std::string_view companion_id,
                                  std::string_view phone_id);

// The X25519 public key of an identity secret (clamped inside).
Key32 public_key(const Key32& identity_secret);

}  // namespace ruskel::crypto
