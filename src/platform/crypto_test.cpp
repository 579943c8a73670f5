/*
 * Checks the keyed hash and the plain digest against fixed expected values, and the comparison
 * against small hand-picked pairs. The keyed hash comes back as raw bytes, so it goes through the
 * local hex helper first; the digest is already text and is compared directly. Both table loops
 * assert that a result is present before reading it, so a provider error ends that test.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::platform {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned matters here: 0xb0 shifts to 11 and gives 'b', whereas a signed char could be
  // negative and index before the table.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Known answers for short keys, a key longer than the hash's block, and the empty key.
TEST(Crypto, HmacSha256KnownAnswers) {
  struct Case {
    std::string key, message, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto mac = hmacSha256(c.key, c.message);
    ASSERT_TRUE(mac) << c.message;
    EXPECT_EQ(hex(*mac), c.want) << c.message;
  }
}

TEST(Crypto, Sha256KnownAnswers) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto digest = sha256Hex(c.data);
    ASSERT_TRUE(digest) << c.data.size();
    EXPECT_EQ(*digest, c.want) << c.data.size();
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  // The explicit length 3 keeps the zero byte, so the strings differ only past the point where C
  // string handling would stop.
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace vorna::platform
