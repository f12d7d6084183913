#pragma once

// A phone of the scanning app, as far as the companion's HTTP API sees it: its own X25519 key,
// the pairing proof, signed requests, encrypted chunks and the checks of signed replies. It uses
// libsodium directly, not the core's crypto, so that it checks the companion independently.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace ruskel::testing {

using Key32 = std::array<std::uint8_t, 32>;

// What a pairing code tells the phone.
struct PairOffer {
  std::string companion_id;
  std::string companion_pk;  // base64url text, as the payload carries it
  std::string secret;        // base64url text of the 16-byte offer secret

  // Reads "ruskel://pair?p=<base64url JSON payload>".
  static std::optional<PairOffer> from_url(std::string_view url);
};

struct PhoneRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  Bytes body;
};

// A document split the way the phone sends it.
struct Document {
  std::string transfer_id;
  std::string filename;
  Bytes content;
  std::uint64_t chunk_size = 0;

  std::uint64_t total_chunks() const;
  Bytes chunk(std::uint64_t index) const;
  std::string sha256_hex() const;
  // The body of POST /v1/transfers announcing this document.
  std::string start_body() const;
};

class TestPhone {
 public:
  explicit TestPhone(std::string phone_id, std::string name = "Test Phone",
                     std::string platform = "android");

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  // base64url of the phone's X25519 public key.
  std::string public_key_text() const;

  // The body of POST /v1/pair for this offer; remembers the derived keys until the reply.
  std::string pair_body(const PairOffer& offer);
  // Checks the companion's proof in a pairing reply; on success the derived keys are in force.
  bool finish_pairing(std::string_view reply_body);
  // The keys the phone would derive for this offer (without changing its own).
  std::array<std::uint8_t, 64> derive_keys(const PairOffer& offer) const;
  // Uses keys known by other means (a test that seeds the companion's state directly).
  void set_keys(const std::array<std::uint8_t, 64>& keys);

  // A request signed as the protocol says, with the phone's clock and nonce given.
  PhoneRequest request(std::string method, std::string path, ByteView body, std::int64_t time_ms,
                       std::string nonce) const;
  // A fresh nonce for each call ("n-" and a counter unless given).
  PhoneRequest request(std::string method, std::string path, ByteView body, std::int64_t time_ms);

  // nonce (24) | ciphertext | tag (16), with the chunk's associated data.
  Bytes encrypt_chunk(std::string_view transfer_id, std::uint64_t index, std::uint64_t total_chunks,
                      ByteView plaintext) const;

  // Checks x-ruskel-sig of a reply to a request with this nonce.
  bool verify_reply(std::uint16_t status, std::string_view nonce, ByteView body,
                    std::string_view signature) const;

  const Key32& mac_key() const { return mac_key_; }
  const Key32& chunk_key() const { return chunk_key_; }

  // Helpers the protocol texts are built from, for tests that forge requests by hand.
  static std::string sign(const Key32& key, std::string_view message);
  static std::string sha256_hex(ByteView bytes);
  static std::string b64url(ByteView bytes);
  static std::optional<Bytes> b64url_decode(std::string_view text);

 private:
  std::string id_;
  std::string name_;
  std::string platform_;
  Key32 secret_{};
  Key32 public_{};
  Key32 mac_key_{};
  Key32 chunk_key_{};
  std::optional<std::pair<PairOffer, std::array<std::uint8_t, 64>>> pending_;
  std::uint64_t next_nonce_ = 0;
};

}  // namespace ruskel::testing
