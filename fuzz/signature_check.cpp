// Signed jobs come from the middleware: whatever the fields and the signature, the check must
// never accept a signature other than the HMAC of the canonical message, nor the same job twice;
// the envelope's check accepts exactly the HMAC of the bytes it is given.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "verify/verify.h"

namespace {

// Computed here with OpenSSL directly, so that the check is not its own oracle.
std::string expectedSignature(const std::string& secret, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &len) == nullptr) {
    __builtin_trap();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0x0F];
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  FuzzedDataProvider in(data, size);
  const std::string secret = in.ConsumeRandomLengthString(128);
  const std::string planId = in.ConsumeRandomLengthString(128);
  const std::string planVersion = in.ConsumeRandomLengthString(64);
  const std::string commit = in.ConsumeRandomLengthString(64);
  const std::string executionId = in.ConsumeRandomLengthString(64);
  const std::string planStatus = in.ConsumeRandomLengthString(32);
  const auto issuedAt = in.ConsumeIntegral<std::int64_t>();
  // The clock near the issue time, so that fresh jobs are reached; kept where a time point in
  // nanoseconds can hold it.
  constexpr std::int64_t kClockLimitMs = 9'000'000'000'000;
  const auto offsetMs = in.ConsumeIntegralInRange<std::int64_t>(-900'000, 900'000);
  const std::int64_t nowMs = std::clamp(issuedAt, -kClockLimitMs, kClockLimitMs) + offsetMs;

  const std::string message = planId + "|" + planVersion + "|" + commit + "|" + executionId + "|" +
                              std::to_string(issuedAt);
  const std::string want = expectedSignature(secret, message);
  std::string signature;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:  // the right one
      signature = want;
      break;
    case 1: {  // the right one with one byte changed, cut or lengthened
      signature = want;
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, signature.size());
      if (at == signature.size()) {
        signature += in.ConsumeIntegral<char>();
      } else if (in.ConsumeBool()) {
        signature.resize(at);
      } else {
        signature[at] = in.ConsumeIntegral<char>();
      }
      break;
    }
    default:
      signature = in.ConsumeRemainingBytesAsString();
  }

  const verify::SignedJob job{.planId = planId,
                              .planVersion = planVersion,
                              .repositoryCommit = commit,
                              .signature = signature,
                              .planStatus = planStatus,
                              .executionId = executionId,
                              .issuedAt = issuedAt};
  // The envelope signs whatever bytes it carries: the message stands in for a document.
  if (!verify::checkEnvelopeSignature(secret, message, signature) != (signature == want)) {
    __builtin_trap();
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs));
  verify::ReplaySet replay(8);
  const auto ctx = base::Context::background();
  if (verify::checkAt(ctx, secret, &replay, job, now)) return 0;
  if (signature != want) __builtin_trap();
  // With a "|" inside a field, another split of the same message would carry the same signature.
  for (const std::string* field : {&planId, &planVersion, &commit, &executionId}) {
    if (field->find('|') != std::string::npos) __builtin_trap();
  }
  if (!executionId.empty() && !verify::checkAt(ctx, secret, &replay, job, now)) __builtin_trap();
  return 0;
}
