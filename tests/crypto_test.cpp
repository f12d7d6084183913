/*
 * Checks the crypto helpers against fixed vectors and properties: hex, random tags, SHA-256 both
 * one-shot and streamed, HMAC-SHA256, HKDF, URL-safe base64 writing with lenient reading, MAC
 * signing and checking, the canonical signing texts, XChaCha20-Poly1305 chunk opening, X25519 and
 * pair-key derivation. from_hex and key_from_hex turn the hex literals into byte arrays. Chunks
 * are sealed with libsodium directly, so open_chunk is tested against what the phone side
 * produces.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ruskel::crypto {
namespace {

// Reads two hex digits at a time, so a trailing odd digit is dropped, and empty text gives no
// bytes.
Bytes from_hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A key given as fewer than 32 bytes, padded with zeros as HMAC pads it to the block.
Key32 key_from_hex(std::string_view text) {
  const Bytes bytes = from_hex(text);
  // key{} zero-fills, and the copy fills from the front; callers pass at most 64 hex digits so the
  // bytes fit the 32-byte key.
  Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(CryptoHex, WritesLowercaseHighNibbleFirst) {
  // Each byte is written as two digits with its leading zero kept: 0x0a gives "0a".
  const Bytes bytes{0x00, 0xff, 0x0a};
  EXPECT_EQ(hex(bytes), "00ff0a");
  EXPECT_EQ(hex({}), "");
}

TEST(CryptoRandom, TagIsEightLowercaseHexDigits) {
  // The tag must be exactly 8 lowercase hex characters.
  const std::string tag = random_tag();
  ASSERT_EQ(tag.size(), 8u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CryptoSha256, KnownDigests) {
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoSha256, StreamMatchesOneShotWhateverThePieces) {
  // The filler is (i * 31 + 7) mod 256, which gives varied bytes over 200000 positions.
  Bytes data(200000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Digest whole = sha256(data);
  // The pieces straddle the 64-byte block (63, 64, 65); 1 and 8191 split blocks unevenly; the
  // whole length is one update.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  std::size_t{8191}, data.size()}) {
    SCOPED_TRACE(piece);
    Sha256 stream;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      stream.update(ByteView(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(stream.finish(), whole);
  }
  // A stream finished with no update must equal the digest of the empty input.
  EXPECT_EQ(Sha256().finish(), sha256({}));
}

// RFC 4231 cases whose keys fit in 32 bytes (zero-padding a key leaves HMAC unchanged).
TEST(CryptoHmac, Rfc4231Vectors) {
  struct Case {
    const char* key;
    std::string message;
    const char* mac;
  };
  const std::array cases{
      Case{"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
           "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      Case{"4a656665", "what do ya want for nothing?",
           "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(50, '\xdd'),
           "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      Case{"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
           "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Case 5 publishes only the first 128 bits.
      Case{"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation",
           "a3b6167473100ee06e0c796c2955552b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Only as many hex digits as the expected MAC has are compared, so case 5 checks the first 32
    // digits of the 64.
    const std::string mac = hex(hmac_sha256(key_from_hex(c.key), as_bytes(c.message)));
    EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac);
  }
}

// RFC 5869 cases 1 and 3 (case 3's empty salt is 32 zero bytes).
TEST(CryptoHkdf, Rfc5869Vectors) {
  struct Case {
    const char* salt;
    const char* info;
    const char* okm;
  };
  const std::array cases{
      Case{"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
           "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      Case{"", "",
           "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both cases use the same 22-byte input key of 0x0b, and 42 bytes of output are asked for.
  const Bytes ikm(22, 0x0b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.salt);
    Bytes okm(42);
    // The salt passes as a 32-byte key, so the 13-byte salt of case 1 is zero-padded like an HMAC
    // key.
    hkdf_sha256(key_from_hex(c.salt), ikm, from_hex(c.info), okm);
    EXPECT_EQ(hex(okm), c.okm);
  }
}

TEST(CryptoBase64, EncodesUrlSafeWithoutPadding) {
  EXPECT_EQ(b64_encode(as_bytes("abc")), "YWJj");
  // 0xfb 0xff uses both URL-safe symbols, '-' and '_'. Without padding, 16 bytes take ceil(128 /
  // 6) = 22 characters and 32 bytes take ceil(256 / 6) = 43.
  EXPECT_EQ(b64_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(b64_encode(Bytes{0xff}), "_w");
  EXPECT_EQ(b64_encode({}), "");
  EXPECT_EQ(b64_encode(Bytes(16, 0)).size(), 22u);
  EXPECT_EQ(b64_encode(Bytes(32, 0)).size(), 43u);
}

TEST(CryptoBase64, DecodesEitherAlphabetWithOrWithoutPadding) {
  struct Case {
    const char* text;
    Bytes bytes;
  };
  // Both alphabets may be mixed in one text ("-/8="), and padding may be full, partial ("QQ=") or
  // absent.
  const std::array cases{
      Case{"-_8", {0xfb, 0xff}},
      Case{"+/8", {0xfb, 0xff}},
      Case{"-/8=", {0xfb, 0xff}},
      Case{"QQ", {0x41}},
      Case{"QQ=", {0x41}},
      Case{"QQ==", {0x41}},
      Case{"YWJj", {'a', 'b', 'c'}},
      Case{"YWJjZA", {'a', 'b', 'c', 'd'}},
      Case{"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Bytes> decoded = b64_decode(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(CryptoBase64, RejectsEverythingElse) {
  // Take "QR": Q is 16 and R is 17, so the 12 bits are 010000 010001; the first 8 make the byte
  // and the last 4 (0001) are not zero, so the text is refused.
  const std::array<std::string, 16> rejected{
      "QR",           // non-zero unused bits (two symbols)
      "YWJ",          // non-zero unused bits (three symbols)
      "Q",            // a lone symbol
      "YWJjZ",        // a lone symbol after full groups
      "Q===",         // padding in the first two places of the final group
      "QUJD=",        // the same after a full group
      "QQ==QQ==",     // padding before the final group
      "QQ=Q",         // a symbol after padding
      "QQ===",        // padding beyond the final group
      " QQ",          // whitespace
      "QQ\n",         // line break
      "YW Jj",        //
      "YW.j",         // other ASCII
      "YW\xc3\xa9j",  // non-ASCII
      std::string("Y\0Jj", 4),
      "====",
  };
  for (const std::string& t : rejected) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(b64_decode(t).has_value());
  }
}

TEST(CryptoBase64, RoundTripsEveryLengthInBothWritings) {
  // Lengths 0 to 69 cover every remainder mod 3 many times over.
  for (std::size_t n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    Bytes bytes(n);
    random_fill(bytes);
    std::string url = b64_encode(bytes);
    ASSERT_EQ(b64_decode(url), bytes);
    std::string standard = url;
    // The standard writing maps '-' to '+' and '_' to '/', then pads to a multiple of 4: 1 byte
    // gives 2 characters plus "==".
    for (char& c : standard)
      c = c == '-' ? '+' : c == '_' ? '/' : c;
    standard.append((4 - standard.size() % 4) % 4, '=');
    EXPECT_EQ(b64_decode(standard), bytes);
  }
}

class CryptoMac : public ::testing::Test {
 protected:
  // The key bytes run 0x00 to 0x1f. mac_ is declared after key_ and message_ and so is initialised
  // from them.
  Key32 key_ = key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes message_ =
      Bytes(as_bytes("RUSKEL-REQ-1\nPUT").begin(), as_bytes("RUSKEL-REQ-1\nPUT").end());
  Digest mac_ = hmac_sha256(key_, message_);
};

TEST_F(CryptoMac, SignIsUnpaddedUrlSafeMac) {
  const std::string signature = sign(key_, message_);
  // A 32-byte MAC in unpadded URL-safe base64 takes 43 characters.
  EXPECT_EQ(signature.size(), 43u);
  EXPECT_EQ(signature, b64_encode(mac_));
}

TEST_F(CryptoMac, VerifiesTheMacInAllFourWritings) {
  std::string url = b64_encode(mac_);
  std::string standard = url;
  for (char& c : standard)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  // 43 characters need exactly one '=' to reach 44, so the four writings are URL or standard, each
  // with or without that '='.
  for (const std::string& writing : {url, url + "=", standard, standard + "="}) {
    SCOPED_TRACE(writing);
    EXPECT_TRUE(verify_mac(key_, message_, writing));
  }
}

TEST_F(CryptoMac, RefusesAnythingButTheExactMac) {
  EXPECT_FALSE(verify_mac(key_, message_, ""));
  EXPECT_FALSE(verify_mac(key_, message_, "not base64!"));
  // A 31-byte prefix and a 33-byte extension of the right MAC must both fail, so the length is
  // checked, not only a prefix.
  EXPECT_FALSE(verify_mac(key_, message_, b64_encode(ByteView(mac_).first(31))));
  Bytes longer(mac_.begin(), mac_.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_mac(key_, message_, b64_encode(longer)));
  // Every one of the 256 single-bit changes must be refused.
  for (std::size_t bit = 0; bit < mac_.size() * 8; ++bit) {
    Digest flipped = mac_;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify_mac(key_, message_, b64_encode(flipped))) << "bit " << bit;
  }
  Key32 other_key = key_;
  other_key[31] ^= 1;
  // A correct signature under one key fails under a key differing in one bit.
  EXPECT_FALSE(verify_mac(other_key, message_, sign(key_, message_)));
}

TEST(CryptoCanonical, TextsAreLinesJoinedByLineFeeds) {
  // The method is upper-cased and the other fields are kept verbatim, down to the leading space of
  // the timestamp.
  EXPECT_EQ(request_string("get", "/v1/status?x=1", "phone-1", " 1700000000000", "n1", "abc"),
            "RUSKEL-REQ-1\nGET\n/v1/status?x=1\nphone-1\n 1700000000000\nn1\nabc");
  // Only a-z are upper-cased; an absent phone header leaves an empty line.
  EXPECT_EQ(request_string("p\xc3\xbct", "/", "", "1", "n", "d"),
            "RUSKEL-REQ-1\nP\xc3\xbcT\n/\n\n1\nn\nd");
  // The pair texts put a fixed first line before the ids, and the proof text adds a last field
  // copied verbatim.
  EXPECT_EQ(pair_proof_string("cid", "pid", "a+b/c="), "ruskel/v1/pair-proof\ncid\npid\na+b/c=");
  EXPECT_EQ(pair_confirm_string("cid", "pid"), "ruskel/v1/pair-confirm\ncid\npid");
}

// The XChaCha20-Poly1305 vector of draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(CryptoChunk, OpensTheDraftsVector) {
  Key32 key{};
  // The key bytes run 0x80 to 0x9f, and the nonce bytes start at 0x40, one per nonce byte.
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0x80 + i);
  Bytes sealed;
  for (std::uint8_t i = 0; i < kChunkNonceBytes; ++i)
    sealed.push_back(static_cast<std::uint8_t>(0x40 + i));
  const Bytes cipher_and_tag = from_hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
  // sealed is laid out as nonce, then ciphertext, then tag, the layout open_chunk reads.
  sealed.insert(sealed.end(), cipher_and_tag.begin(), cipher_and_tag.end());
  const std::string associated_data = "\x50\x51\x52\x53\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7";
  // The plaintext buffer is the sealed length minus the nonce and tag.
  Bytes plain(sealed.size() - kChunkOverhead);
  ASSERT_TRUE(open_chunk(key, sealed, associated_data, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()),
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
            "future, sunscreen would be it.");
}

// Sealed as a phone seals (libsodium), at lengths around the cipher's 64-byte blocks and its
// vector widths; any changed byte of the nonce, ciphertext, tag, associated data or key fails
// and leaves no plaintext behind.
TEST(CryptoChunk, OpensWhatAPhoneSealsAndNothingElse) {
  Key32 key{};
  random_fill(key);
  const std::string associated_data = "ruskel/v1/chunk\nt-1\n3\n9";
  // The lengths run from empty up to just past 1 MiB, around 64-byte and 256-byte boundaries.
  for (const std::size_t length : {0, 1, 63, 64, 65, 255, 256, 257, 4096, 65537, (1 << 20) + 3}) {
    SCOPED_TRACE(length);
    Bytes message(length);
    random_fill(message);
    Bytes sealed(length + kChunkOverhead);
    random_fill(std::span(sealed).first(kChunkNonceBytes));
    // libsodium writes the ciphertext and tag after the nonce, takes the nonce from the start of
    // sealed, and is given no output-length pointer.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + kChunkNonceBytes, nullptr, message.data(), length,
        reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(),
        nullptr, sealed.data(), key.data());
    Bytes plain(length);
    ASSERT_TRUE(open_chunk(key, sealed, associated_data, plain));
    EXPECT_EQ(plain, message);

    // The output starts as 0xa5, so success of the check proves that a failed open zeroes the
    // buffer rather than leaving it alone; at length 0 the all_of holds trivially.
    const auto fails = [&](const Key32& k, const Bytes& s, const std::string& ad) {
      Bytes out(length, 0xa5);
      const bool opened = open_chunk(k, s, ad, out).has_value();
      return !opened && std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; });
    };
    // The positions are the first and last nonce bytes, the middle of the ciphertext and the last
    // tag byte. At length 0 the middle position is the first tag byte.
    for (const std::size_t at :
         {std::size_t{0}, kChunkNonceBytes - 1, kChunkNonceBytes + length / 2, sealed.size() - 1}) {
      Bytes changed = sealed;
      changed[at] ^= 0x01;
      EXPECT_TRUE(fails(key, changed, associated_data)) << "byte " << at;
    }
    // Associated data with an extra character, empty associated data, and a key with one flipped
    // bit must each fail.
    EXPECT_TRUE(fails(key, sealed, associated_data + "0"));
    EXPECT_TRUE(fails(key, sealed, ""));
    Key32 other = key;
    other[0] ^= 0x80;
    EXPECT_TRUE(fails(other, sealed, associated_data));
  }
}

// RFC 7748 section 5.2 and 6.1.
TEST(CryptoX25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* result;
  };
  const std::array cases{
      Case{"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
           "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
           "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The point's top bit is set and must be ignored.
      Case{"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
           "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
           "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      Case{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
           "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
           "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      Case{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
           "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
           "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    // 32-byte values go through key_from_hex unchanged.
    const std::optional<Key32> shared = x25519(key_from_hex(c.scalar), key_from_hex(c.point));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(hex(*shared), c.result);
  }
  // Each scalar's public key is the other case's point, and cases 3 and 4 agree on one shared
  // result, so the pair forms a working key exchange.
  EXPECT_EQ(hex(public_key(
                key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(public_key(
                key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(CryptoX25519, Rfc7748Iterations) {
  // Key32{9} sets byte 0 to 9 and zeroes the rest, the encoding of u = 9.
  Key32 k{9};
  Key32 u{9};
  for (int i = 1; i <= 1000; ++i) {
    const std::optional<Key32> next = x25519(k, u);
    ASSERT_TRUE(next.has_value());
    // Each round passes the old k on as u and the result on as k; the checks are after round 1 and
    // round 1000.
    u = k;
    k = *next;
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(CryptoX25519, PublicKeyClampsInside) {
  Key32 secret{};
  random_fill(secret);
  // The secret is forced to have its low three bits set, bit 255 set and bit 254 clear, so
  // clamping changes every one of these bits.
  secret[0] |= 0x07;
  secret[31] |= 0x80;
  secret[31] &= 0xbf;
  Key32 clamped = secret;
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  // Equal keys show that public_key clamps the secret itself.
  EXPECT_EQ(public_key(secret), public_key(clamped));
}

class CryptoPairKeys : public ::testing::Test {
 protected:
  Result<PairKeys> derive(ByteView phone_key, const OfferSecret& offer, std::string_view cid,
                          std::string_view pid) const {
    return derive_pair_keys(identity_, phone_key, offer, cid, pid);
  }
  // This overload fixes the offer and the ids "companion" and "phone", so only the phone key
  // varies.
  Result<PairKeys> derive(ByteView phone_key) const {
    return derive(phone_key, offer_, "companion", "phone");
  }

  // identity_ is the scalar of X25519 case 3, and phone_key_ is the public key of case 4's scalar.
  Key32 identity_ =
      key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes phone_key_ = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // A 16-byte offer secret, with bytes 0 to 15.
  OfferSecret offer_{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
};

// Pins the salt, info and HKDF layout; the value was computed independently from the layout.
TEST_F(CryptoPairKeys, KnownKeys) {
  const Result<PairKeys> keys =
      derive(phone_key_, offer_, "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", "phone-0001");
  ASSERT_TRUE(keys.has_value());
  // The 64 derived bytes are read as two 32-byte halves.
  EXPECT_EQ(hex(*keys),
            "5cc8f9dd5e78884d66821c33013cf0fa5fe369014c7397163694de217fb1be71"
            "d3623419f1dcc22e066236673bd433e363cc79df745dc52547c7689c5c1d9c10");
}

TEST_F(CryptoPairKeys, FailsForWrongLengthsAndSmallOrderPoints) {
  Bytes zero_top_bit(32, 0);
  zero_top_bit[31] = 0x80;
  Bytes one(32, 0);
  one[0] = 1;
  // The field prime 2^255 - 19: a non-canonical writing of zero.
  Bytes prime(32, 0xff);
  prime[0] = 0xed;
  prime[31] = 0x7f;
  // Lengths of 31 and 33 are refused outright. Zero, zero with only the top bit set, one, and the
  // prime (zero written non-canonically) are small-order points, for which any clamped scalar
  // gives the all-zero result.
  const std::array<Bytes, 6> refused{Bytes(31, 9), Bytes(33, 9), Bytes(32, 0),
                                     zero_top_bit, one,          prime};
  for (const Bytes& key : refused) {
    SCOPED_TRACE(hex(key));
    EXPECT_FALSE(derive(key).has_value());
  }
}

TEST_F(CryptoPairKeys, TopBitAndNonCanonicalPointsReadAsReduced) {
  Bytes top_bit = phone_key_;
  top_bit[31] |= 0x80;
  ASSERT_TRUE(derive(top_bit).has_value());
  // The top bit of the phone key is ignored, so the keys derived with and without it are equal.
  EXPECT_EQ(*derive(top_bit), *derive(phone_key_));

  // 2^255 - 19 + 9 is the base point written above the prime.
  Bytes nine(32, 0);
  nine[0] = 9;
  Bytes nine_plus_prime(32, 0xff);
  // 0xed + 9 = 0xf6 in the low byte, which adds 9 to the prime's encoding.
  nine_plus_prime[0] = 0xf6;
  nine_plus_prime[31] = 0x7f;
  ASSERT_TRUE(derive(nine_plus_prime).has_value());
  EXPECT_EQ(*derive(nine_plus_prime), *derive(nine));
}

TEST_F(CryptoPairKeys, EveryInputSeparatesAllSixtyFourBytes) {
  // The short ids make every change below easy to read, including moving the split between them.
  const PairKeys base = *derive(phone_key_, offer_, "ab", "c");
  OfferSecret other_offer = offer_;
  other_offer[15] ^= 1;
  struct Case {
    const char* what;
    Result<PairKeys> keys;
  };
  const std::array cases{
      Case{"offer secret", derive(phone_key_, other_offer, "ab", "c")},
      Case{"companion id", derive(phone_key_, offer_, "ax", "c")},
      Case{"phone id", derive(phone_key_, offer_, "ab", "x")},
      Case{"swapped ids", derive(phone_key_, offer_, "c", "ab")},
      Case{"id boundary", derive(phone_key_, offer_, "a", "bc")},
      Case{"phone key", derive(Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                               offer_, "ab", "c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.keys.has_value());
    // Each half is compared on its own, so a change must reach both 32-byte keys.
    for (const std::size_t half : {0, 32}) {
      EXPECT_FALSE(
          std::equal(c.keys->begin() + half, c.keys->begin() + half + 32, base.begin() + half))
          << "half at " << half;
    }
  }
}

}  // namespace
}  // namespace ruskel::crypto
