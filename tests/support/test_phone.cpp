/*
 * Implements the phone's side of the protocol with libsodium: it reads pairing URLs, derives a MAC
 * key and a chunk key from an X25519 exchange, signs requests, encrypts chunks and checks signed
 * replies. pair_body derives the keys and keeps them pending together with the offer.
 * finish_pairing puts those keys in force only once the companion's proof matches. Until then, or
 * until set_keys is called, requests and chunks use whatever keys the phone already holds.
 */
#include "tests/support/test_phone.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sodium.h>
#include <nlohmann/json.hpp>

namespace ruskel::testing {
namespace {

using Json = nlohmann::ordered_json;

void ensure_sodium() {
  // sodium_init returns 1 when libsodium is already initialised, which is not negative, so calling
  // this once for each phone is harmless.
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium failed to initialise");
  }
}

// HMAC-SHA256 with a key of any length; derive_keys uses it for both the extract step and the
// expand steps.
Key32 hmac(const std::uint8_t* key, std::size_t key_len, ByteView message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key, key_len);
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Key32 out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The associated data binds a chunk to its transfer id, index and total count, so decrypting it
// under any other of these values fails authentication.
std::string chunk_associated_data(std::string_view transfer_id, std::uint64_t index,
                                  std::uint64_t total) {
  return "ruskel/v1/chunk\n" + std::string(transfer_id) + "\n" + std::to_string(index) + "\n" +
         std::to_string(total);
}

}  // namespace

// Returns nothing when the prefix is missing, when the payload is not base64url, or when it is not
// a JSON object with all of "id", "pk" and "s".
std::optional<PairOffer> PairOffer::from_url(std::string_view url) {
  constexpr std::string_view kPrefix = "ruskel://pair?p=";
  if (!url.starts_with(kPrefix)) {
    return std::nullopt;
  }
  auto payload = TestPhone::b64url_decode(url.substr(kPrefix.size()));
  if (!payload) {
    return std::nullopt;
  }
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
  auto json = Json::parse(payload->begin(), payload->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("id") || !json.contains("pk") ||
      !json.contains("s")) {
    return std::nullopt;
  }
  return PairOffer{json["id"].get<std::string>(), json["pk"].get<std::string>(),
                   json["s"].get<std::string>()};
}

std::uint64_t Document::total_chunks() const {
  // Rounds up: 10 bytes in chunks of 4 gives (10 + 3) / 4 = 3 chunks, and empty content gives 0.
  // chunk_size must not be zero.
  return (content.size() + chunk_size - 1) / chunk_size;
}

Bytes Document::chunk(std::uint64_t index) const {
  // Clamping makes the last chunk short and an index past the end empty: for 10 bytes in chunks of
  // 4, index 2 gives bytes 8 to 10, and index 5 gives nothing.
  const auto begin = std::min<std::uint64_t>(index * chunk_size, content.size());
  const auto end = std::min<std::uint64_t>(begin + chunk_size, content.size());
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(begin),
               content.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string Document::sha256_hex() const {
  return TestPhone::sha256_hex(content);
}

std::string Document::start_body() const {
  // ordered_json keeps insertion order, so the body always serialises with the same field order.
  // The page count is always 1.
  Json body = {{"transferId", transfer_id},
               {"filename", filename},
               {"size", content.size()},
               {"sha256", sha256_hex()},
               {"chunkSize", chunk_size},
               {"totalChunks", total_chunks()},
               {"pageCount", 1},
               {"createdAt", "2026-01-01T00:00:00Z"}};
  return body.dump();
}

TestPhone::TestPhone(std::string phone_id, std::string name, std::string platform)
    : id_(std::move(phone_id)), name_(std::move(name)), platform_(std::move(platform)) {
  ensure_sodium();
  // Each phone gets a fresh random X25519 secret, and its public key is that secret times the base
  // point.
  randombytes_buf(secret_.data(), secret_.size());
  crypto_scalarmult_base(public_.data(), secret_.data());
}

std::string TestPhone::public_key_text() const {
  return b64url(public_);
}

// This follows HKDF-SHA256. The salt is the SHA-256 of a label followed by the 16-byte offer
// secret, and PRK = HMAC(salt, shared). The two expand blocks are T1 = HMAC(PRK, info|1) and T2 =
// HMAC(PRK, T1|info|2). The first 32 bytes are the MAC key and the last 32 are the chunk key.
std::array<std::uint8_t, 64> TestPhone::derive_keys(const PairOffer& offer) const {
  auto companion_pk = b64url_decode(offer.companion_pk);
  auto secret = b64url_decode(offer.secret);
  // Throws instead of returning nothing, so a malformed offer stops the test at once.
  if (!companion_pk || companion_pk->size() != 32 || !secret || secret->size() != 16) {
    throw std::invalid_argument("bad pairing offer");
  }
  Key32 shared{};
  if (crypto_scalarmult(shared.data(), secret_.data(), companion_pk->data()) != 0) {
    throw std::invalid_argument("companion key of small order");
  }
  Key32 salt{};
  const Bytes salt_input = concat({as_bytes("ruskel/v1/pair-salt"), *secret});
  crypto_hash_sha256(salt.data(), salt_input.data(), salt_input.size());
  const Key32 prk = hmac(salt.data(), salt.size(), shared);
  const std::uint8_t zero = 0;
  // The zero byte marks where the companion id ends and the phone id begins inside info.
  const Bytes info = concat({as_bytes("ruskel/v1/keys"), as_bytes(offer.companion_id),
                             ByteView(&zero, 1), as_bytes(id_)});
  const std::uint8_t one = 1;
  const std::uint8_t two = 2;
  const Key32 t1 = hmac(prk.data(), prk.size(), concat({info, ByteView(&one, 1)}));
  const Key32 t2 = hmac(prk.data(), prk.size(), concat({t1, info, ByteView(&two, 1)}));
  std::array<std::uint8_t, 64> keys{};
  std::copy(t1.begin(), t1.end(), keys.begin());
  std::copy(t2.begin(), t2.end(), keys.begin() + 32);
  return keys;
}

void TestPhone::set_keys(const std::array<std::uint8_t, 64>& keys) {
  std::copy(keys.begin(), keys.begin() + 32, mac_key_.begin());
  std::copy(keys.begin() + 32, keys.end(), chunk_key_.begin());
}

std::string TestPhone::pair_body(const PairOffer& offer) {
  const auto keys = derive_keys(offer);
  Key32 mac{};
  std::copy(keys.begin(), keys.begin() + 32, mac.begin());
  const std::string pk = public_key_text();
  // The proof is an HMAC under the MAC key over the label, the companion id, the phone id and the
  // phone's public key text, each separated by a newline.
  const std::string proof =
      sign(mac, "ruskel/v1/pair-proof\n" + offer.companion_id + "\n" + id_ + "\n" + pk);
  // emplace replaces any earlier pending offer, so only the offer of the latest pair_body can be
  // finished.
  pending_.emplace(offer, keys);
  Json body = {{"v", 1},        {"phoneId", id_}, {"phoneName", name_}, {"platform", platform_},
               {"phonePk", pk}, {"proof", proof}};
  return body.dump();
}

// A failed check leaves the pending keys in place, so a later, correct reply can still finish the
// pairing.
bool TestPhone::finish_pairing(std::string_view reply_body) {
  if (!pending_) {
    return false;
  }
  auto json = Json::parse(reply_body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("proof")) {
    return false;
  }
  const auto& [offer, keys] = *pending_;
  Key32 mac{};
  std::copy(keys.begin(), keys.begin() + 32, mac.begin());
  const std::string expected =
      sign(mac, "ruskel/v1/pair-confirm\n" + offer.companion_id + "\n" + id_);
  // The JSON value is compared with a string, so a proof that is not a string never matches.
  if (json["proof"] != expected) {
    return false;
  }
  set_keys(keys);
  pending_.reset();
  return true;
}

PhoneRequest TestPhone::request(std::string method, std::string path, ByteView body,
                                std::int64_t time_ms, std::string nonce) const {
  // Only the signed text is upper-cased, and only for ASCII letters: a request made with "post"
  // signs "POST" but keeps "post" as its method.
  std::string upper = method;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  const std::string time = std::to_string(time_ms);
  const std::string digest = sha256_hex(body);
  // The canonical text is the label, method, path, phone id, time, nonce and body digest, one per
  // line, with no trailing newline.
  const std::string text = "RUSKEL-REQ-1\n" + upper + "\n" + path + "\n" + id_ + "\n" + time +
                           "\n" + nonce + "\n" + digest;
  PhoneRequest out{std::move(method), std::move(path), {}, Bytes(body.begin(), body.end())};
  out.headers = {{"x-ruskel-phone", id_},
                 {"x-ruskel-time", time},
                 {"x-ruskel-nonce", nonce},
                 {"x-ruskel-body-sha256", digest},
                 {"x-ruskel-sig", sign(mac_key_, text)}};
  return out;
}

PhoneRequest TestPhone::request(std::string method, std::string path, ByteView body,
                                std::int64_t time_ms) {
  // Nonces count up for each phone: its first call uses "n-" + id + "-0", the next "-1", and so
  // on.
  return request(std::move(method), std::move(path), body, time_ms,
                 "n-" + id_ + "-" + std::to_string(next_nonce_++));
}

Bytes TestPhone::encrypt_chunk(std::string_view transfer_id, std::uint64_t index,
                               std::uint64_t total_chunks, ByteView plaintext) const {
  const std::string ad = chunk_associated_data(transfer_id, index, total_chunks);
  // For a 100-byte plaintext the output is 24 + 100 + 16 = 140 bytes.
  Bytes out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plaintext.size() +
            crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // The random nonce is written straight into the head of the output and passed from there as the
  // encryption nonce, so the output carries it.
  randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written, plaintext.data(),
      plaintext.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      out.data(), chunk_key_.data());
  return out;
}

bool TestPhone::verify_reply(std::uint16_t status, std::string_view nonce, ByteView body,
                             std::string_view signature) const {
  // The reply text is the label, the status, the request's nonce and the body digest, one per
  // line.
  const std::string text = "RUSKEL-RES-1\n" + std::to_string(status) + "\n" + std::string(nonce) +
                           "\n" + sha256_hex(body);
  return sign(mac_key_, text) == signature;
}

std::string TestPhone::sign(const Key32& key, std::string_view message) {
  return b64url(hmac(key.data(), key.size(), as_bytes(message)));
}

std::string TestPhone::sha256_hex(ByteView bytes) {
  Key32 digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  // 64 hex digits plus the NUL that sodium_bin2hex writes; pop_back removes the NUL.
  std::string hex(65, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

std::string TestPhone::b64url(ByteView bytes) {
  const auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // ENCODED_LEN counts the terminating NUL, so the string is trimmed to the characters actually
  // written.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> TestPhone::b64url_decode(std::string_view text) {
  // Decoded data is never longer than its text, so text.size() bytes is enough, and len gives the
  // real length. With no characters ignored, anything outside the alphabet makes decoding fail.
  Bytes out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace ruskel::testing
