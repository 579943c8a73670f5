/*
 * Wraps OpenSSL's one-shot HMAC, digest, random and compare calls. The hashing and random
 * functions turn a failed provider call into an error value, so their callers get either a
 * complete result or an error, and nothing is kept between calls.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/crypto.h"
#include "base/strings.h"

namespace vorna::platform {

base::Result<std::string> hmacSha256(std::string_view key, std::string_view message) {
  // A real key pointer even for an empty key: OpenSSL may take a null key as "no key given".
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  // Large enough for the output of any OpenSSL digest; macLen then tells how much was filled, 32
  // bytes for SHA-256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &macLen) == nullptr) {
    return base::fail("hmac: the crypto provider failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

base::Result<std::string> sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(data.data(), data.size(), md, &mdLen, EVP_sha256(), nullptr) != 1) {
    return base::fail("sha256: the crypto provider failed");
  }
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), mdLen));
}

base::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips the generator and succeeds with an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::fail("random: the crypto provider failed");
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first. That early answer reveals the length, not the contents.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorna::platform
