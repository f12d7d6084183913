#include "core/crypto.h"

#include <gtest/gtest.h>

namespace ruskel::crypto {
namespace {

TEST(CryptoHex, WritesLowercaseHighNibbleFirst) {
  const Bytes bytes{0x00, 0xff, 0x0a};
  EXPECT_EQ(hex(bytes), "00ff0a");
  EXPECT_EQ(hex({}), "");
}

TEST(CryptoRandom, TagIsEightLowercaseHexDigits) {
  const std::string tag = random_tag();
  ASSERT_EQ(tag.size(), 8u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ruskel::crypto
