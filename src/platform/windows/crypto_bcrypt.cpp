// clang-format off
#include <windows.h>  // first: the headers below need its types
// clang-format on
#include <bcrypt.h>

#include <cstdio>

#include "platform/crypto.h"
#include "base/strings.h"

namespace vorna::platform {

namespace {

bool ok(NTSTATUS status) {
  return status >= 0;
}

base::Error providerError(const char* step, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return base::Error(std::string("crypto: ") + step + " failed (status " + code + ")");
}

// The provider is opened once and kept for the life of the process; its handle may be shared
// by any number of threads.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
  explicit Provider(ULONG flags) {
    status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, flags);
  }
};

// The hash of message under the provider, keyed when key is not null.
base::Result<std::string> hashWith(const Provider& provider, const std::string_view* key,
                                   std::string_view message) {
  if (!ok(provider.status)) return base::fail(providerError("open", provider.status));
  // A real key pointer even for an empty key.
  static UCHAR empty = 0;
  PUCHAR k = nullptr;
  ULONG kLen = 0;
  if (key != nullptr) {
    k = key->empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key->data()));
    kLen = static_cast<ULONG>(key->size());
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS st = ::BCryptCreateHash(provider.handle, &hash, nullptr, 0, k, kLen, 0);
  if (!ok(st)) return base::fail(providerError("create", st));
  std::string out(32, '\0');
  st = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                        static_cast<ULONG>(message.size()), 0);
  if (ok(st)) {
    st = ::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()),
                            static_cast<ULONG>(out.size()), 0);
  }
  ::BCryptDestroyHash(hash);
  if (!ok(st)) return base::fail(providerError("hash", st));
  return out;
}

}  // namespace

base::Result<std::string> hmacSha256(std::string_view key, std::string_view message) {
  static const Provider provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return hashWith(provider, &key, message);
}

base::Result<std::string> sha256Hex(std::string_view data) {
  static const Provider provider(0);
  auto raw = hashWith(provider, nullptr, data);
  if (!raw) return raw;
  return base::hexLower(*raw);
}

base::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                  static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!ok(st)) return base::fail(providerError("random", st));
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace vorna::platform
