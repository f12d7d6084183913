#include "core/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace ruskel::crypto {
namespace {

constexpr std::string_view kRequestLabel = "RUSKEL-REQ-1";
constexpr std::string_view kPairProofLabel = "ruskel/v1/pair-proof";
constexpr std::string_view kPairConfirmLabel = "ruskel/v1/pair-confirm";
constexpr std::string_view kPairSaltLabel = "ruskel/v1/pair-salt";
constexpr std::string_view kKeysLabel = "ruskel/v1/keys";

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lets libsodium pick its fastest X25519 code and open its random source. Its portable code, used
// when this fails, gives the same results, and its random source opens itself on first use.
void prepare_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// libcrypto's SHA-256 fails only when it cannot allocate its state (the computation itself cannot
// fail), so its failures are reported as any allocation failure is.
void succeeded(int libcrypto_status) {
  if (libcrypto_status != 1) {
    throw std::bad_alloc();
  }
}

// The 6-bit value of a symbol of either alphabet ("+" reads as "-", "/" as "_"), or -1.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-' || c == '+')
    return 62;
  if (c == '_' || c == '/')
    return 63;
  return -1;
}

class HmacStream {
 public:
  explicit HmacStream(const Key32& key) {
    crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
  }
  ~HmacStream() { sodium_memzero(&state_, sizeof state_); }
  HmacStream(const HmacStream&) = delete;
  HmacStream& operator=(const HmacStream&) = delete;

  HmacStream& update(ByteView bytes) {
    crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  void finish(std::span<std::uint8_t, 32> out) {
    crypto_auth_hmacsha256_final(&state_, out.data());
  }

 private:
  crypto_auth_hmacsha256_state state_;
};

template <std::size_t N>
std::string join_lines(const std::array<std::string_view, N>& lines) {
  std::string out(lines[0]);
  for (std::size_t i = 1; i < N; ++i) {
    out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) {
    return;  // an empty span may have no address, which libsodium does not take
  }
  prepare_sodium();
  randombytes_buf(out.data(), out.size());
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

// SHA-256 of documents and request bodies comes from libcrypto: it picks the CPU's fastest code
// (SHA extensions, AVX2), which is two to ten times faster than libsodium's portable one, and
// every received byte is hashed twice (its request body, then the finished document).
Digest sha256(ByteView bytes) {
  Digest out{};
  unsigned int length = 0;
  succeeded(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr));
  return out;
}

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256::Sha256() : context_(new Context) {
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_->ctx);
    delete context_;
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_->ctx);
  delete context_;
}

void Sha256::update(ByteView bytes) {
  succeeded(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()));
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  succeeded(EVP_DigestFinal_ex(context_->ctx, out.data(), &length));
  return out;
}

Digest Sha256::digest_so_far() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, context_->ctx) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  Digest out{};
  unsigned int length = 0;
  const int finished = EVP_DigestFinal_ex(copy, out.data(), &length);
  EVP_MD_CTX_free(copy);
  succeeded(finished);
  return out;
}

std::string chunk_associated_data(std::string_view transfer_id, std::uint64_t index,
                                  std::uint64_t total_chunks) {
  std::string text = "ruskel/v1/chunk\n";
  text += transfer_id;
  text += '\n';
  text += std::to_string(index);
  text += '\n';
  text += std::to_string(total_chunks);
  return text;
}

Result<void> open_chunk(const Key32& chunk_key, ByteView sealed, std::string_view associated_data,
                        std::span<std::uint8_t> plain) {
  constexpr std::size_t kTagBytes = kChunkOverhead - kChunkNonceBytes;
  static_assert(kChunkNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
  assert(sealed.size() >= kChunkOverhead && plain.size() == sealed.size() - kChunkOverhead);
  assert(plain.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
  const auto nonce = sealed.first(kChunkNonceBytes);
  const auto cipher = sealed.subspan(kChunkNonceBytes, plain.size());
  const auto tag = sealed.last(kTagBytes);
  prepare_sodium();
  // XChaCha20-Poly1305 is the ChaCha20-Poly1305 AEAD under the key that HChaCha20 derives from the
  // chunk key and the nonce's first 16 bytes, with four zero bytes and the nonce's last 8 as its
  // nonce. libcrypto's AEAD runs that part three times as fast as libsodium's on vector units;
  // where libcrypto offers no ChaCha20-Poly1305 (a FIPS-only configuration), libsodium opens it.
  static EVP_CIPHER* const aead = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const auto outcome = [&](bool verified) -> Result<void> {
    if (verified) {
      return {};
    }
    // Whatever was decrypted before the tag was checked may be neither used nor left behind.
    if (!plain.empty()) {
      sodium_memzero(plain.data(), plain.size());
    }
    return fail(std::make_error_code(std::errc::bad_message), "the chunk's tag does not verify");
  };
  if (aead == nullptr) {
    return outcome(crypto_aead_xchacha20poly1305_ietf_decrypt(
                       plain.data(), nullptr, nullptr, sealed.data() + kChunkNonceBytes,
                       sealed.size() - kChunkNonceBytes,
                       reinterpret_cast<const unsigned char*>(associated_data.data()),
                       associated_data.size(), nonce.data(), chunk_key.data()) == 0);
  }
  Key32 subkey{};
  crypto_core_hchacha20(subkey.data(), nonce.data(), chunk_key.data(), nullptr);
  std::array<std::uint8_t, 12> iv{};
  std::memcpy(iv.data() + 4, nonce.data() + 16, 8);
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
  const int initialised = ctx != nullptr && EVP_DecryptInit_ex2(ctx.get(), aead, subkey.data(),
                                                                iv.data(), nullptr) == 1;
  sodium_memzero(subkey.data(), subkey.size());
  succeeded(initialised);
  int written = 0;
  if (!associated_data.empty()) {
    succeeded(EVP_DecryptUpdate(ctx.get(), nullptr, &written,
                                reinterpret_cast<const unsigned char*>(associated_data.data()),
                                static_cast<int>(associated_data.size())));
  }
  if (!cipher.empty()) {
    succeeded(EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher.data(),
                                static_cast<int>(cipher.size())));
  }
  succeeded(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                                const_cast<std::uint8_t*>(tag.data())));
  return outcome(EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &written) == 1);
}

Digest hmac_sha256(const Key32& key, ByteView message) {
  Digest out{};
  crypto_auth_hmacsha256(out.data(), message.data(), message.size(), key.data());
  return out;
}

void hkdf_sha256(const Key32& salt, ByteView input_key, ByteView info,
                 std::span<std::uint8_t> out) {
  assert(out.size() <= 255 * 32);
  Key32 prk{};
  HmacStream(salt).update(input_key).finish(prk);
  // T(i) = HMAC(PRK, T(i-1) | info | i), written straight into the output.
  Digest block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    HmacStream mac(prk);
    if (done > 0)
      mac.update(block);
    mac.update(info).update(ByteView(&counter, 1)).finish(block);
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
}

std::string b64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                                std::uint32_t{bytes[i + 2]};
    out.push_back(kB64Alphabet[group >> 18]);
    out.push_back(kB64Alphabet[(group >> 12) & 0x3f]);
    out.push_back(kB64Alphabet[(group >> 6) & 0x3f]);
    out.push_back(kB64Alphabet[group & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group =
        std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
    out.push_back(kB64Alphabet[group >> 18]);
    out.push_back(kB64Alphabet[(group >> 12) & 0x3f]);
    if (rest == 2)
      out.push_back(kB64Alphabet[(group >> 6) & 0x3f]);
  }
  return out;
}

std::optional<Bytes> b64_decode(std::string_view text) {
  if (text.empty())
    return Bytes{};
  // Every group before the final one (the last 1 to 4 characters) holds four symbols; the final
  // one holds two to four symbols followed only by "=" padding.
  const std::size_t final_start = (text.size() - 1) / 4 * 4;
  std::size_t symbols = 0;
  while (symbols < text.size() && b64_value(text[symbols]) >= 0)
    ++symbols;
  if (symbols < final_start)
    return std::nullopt;
  const std::size_t final_symbols = symbols - final_start;
  if (final_symbols < 2)
    return std::nullopt;
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=')
      return std::nullopt;
  }
  const int last = b64_value(text[symbols - 1]);
  if ((final_symbols == 2 && (last & 0x0f) != 0) || (final_symbols == 3 && (last & 0x03) != 0)) {
    return std::nullopt;
  }

  Bytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = (bits << 6) | static_cast<std::uint32_t>(b64_value(text[i]));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
    }
  }
  return out;
}

std::string sign(const Key32& key, ByteView message) {
  return b64_encode(hmac_sha256(key, message));
}

bool verify_mac(const Key32& key, ByteView message, std::string_view signature) {
  if (signature.empty())
    return false;
  const std::optional<Bytes> claimed = b64_decode(signature);
  if (!claimed)
    return false;
  const Digest expected = hmac_sha256(key, message);
  if (claimed->size() != expected.size())
    return false;
  // crypto_verify_32 folds all 32 byte differences together before deciding.
  return crypto_verify_32(claimed->data(), expected.data()) == 0;
}

std::string request_string(std::string_view method, std::string_view path,
                           std::string_view phone_id, std::string_view time, std::string_view nonce,
                           std::string_view body_sha256) {
  std::string upper_method(method);
  for (char& c : upper_method) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return join_lines(std::array<std::string_view, 7>{kRequestLabel, upper_method, path, phone_id,
                                                    time, nonce, body_sha256});
}

std::string pair_proof_string(std::string_view companion_id, std::string_view phone_id,
                              std::string_view phone_public_key_text) {
  return join_lines(std::array<std::string_view, 4>{kPairProofLabel, companion_id, phone_id,
                                                    phone_public_key_text});
}

std::string pair_confirm_string(std::string_view companion_id, std::string_view phone_id) {
  return join_lines(std::array<std::string_view, 3>{kPairConfirmLabel, companion_id, phone_id});
}

std::optional<Key32> x25519(const Key32& scalar, const Key32& point) {
  prepare_sodium();
  // libsodium clamps the scalar, ignores the top bit of the point and reduces values at or above
  // the field prime. It fails on the all-zero result, and (without computing) on the listed
  // small-order points, which give that same result.
  // Computed in place in the returned object, so no unerased copy of the secret stays behind.
  std::optional<Key32> shared(std::in_place);
  const bool agreed = crypto_scalarmult(shared->data(), scalar.data(), point.data()) == 0 &&
                      sodium_is_zero(shared->data(), shared->size()) == 0;
  if (!agreed) {
    sodium_memzero(shared->data(), shared->size());
    shared.reset();
  }
  return shared;
}

Result<PairKeys> derive_pair_keys(const Key32& identity_secret, ByteView phone_public_key,
                                  const OfferSecret& offer_secret, std::string_view companion_id,
                                  std::string_view phone_id) {
  Key32 point{};
  if (phone_public_key.size() != point.size())
    return fail(Errc::invalid_data);
  std::copy(phone_public_key.begin(), phone_public_key.end(), point.begin());
  std::optional<Key32> shared = x25519(identity_secret, point);
  if (!shared)
    return fail(Errc::invalid_data);

  Bytes salt_input(as_bytes(kPairSaltLabel).begin(), as_bytes(kPairSaltLabel).end());
  salt_input.insert(salt_input.end(), offer_secret.begin(), offer_secret.end());
  const Digest salt = sha256(salt_input);

  Bytes info(as_bytes(kKeysLabel).begin(), as_bytes(kKeysLabel).end());
  info.insert(info.end(), as_bytes(companion_id).begin(), as_bytes(companion_id).end());
  info.push_back(0x00);
  info.insert(info.end(), as_bytes(phone_id).begin(), as_bytes(phone_id).end());

  PairKeys keys{};
  hkdf_sha256(salt, *shared, info, keys);
  sodium_memzero(shared->data(), shared->size());
  return keys;
}

Key32 public_key(const Key32& identity_secret) {
  prepare_sodium();
  Key32 out{};
  crypto_scalarmult_base(out.data(), identity_secret.data());
  return out;
}

}  // namespace ruskel::crypto
