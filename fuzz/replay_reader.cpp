// Every check reads the replay file back: any bytes must give a set of execution ids or an error,
// never a file longer than its bound, and what the set writes must read back to the same set.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "verify/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  // A fixed clock: seeds put their issue times near it, so that fresh entries are reached.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
  constexpr int kLimit = 4;
  verify::ReplaySet set(kLimit);
  if (set.read(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", now)) return 0;
  const std::string written = set.encode(now);
  if (written.size() > verify::kMaxReplayFile) __builtin_trap();
  verify::ReplaySet again(kLimit);
  if (again.read(written, "fuzz", now)) __builtin_trap();
  if (again.encode(now) != written) __builtin_trap();
  // Every id kept is known to the set: its job sent again (with the same issue time) is a replay,
  // whatever else the set holds (full, or marked damaged).
  const auto doc = base::parseJson(written);
  if (!doc) __builtin_trap();
  const auto& ids = (*doc)["executionIds"];
  if (!ids.is_array()) __builtin_trap();
  const auto ctx = base::Context::background();
  for (const auto& e : ids) {
    const auto err =
        again.admit(ctx, e["id"].get<std::string>(), e["issuedAt"].get<std::int64_t>(), now);
    if (!err || err->message() != "replayed executionId") __builtin_trap();
  }
  return 0;
}
