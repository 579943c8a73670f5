// Heartbeat and update-check answers come from the middleware (one decoder reads both): any
// bytes must decode or give the defaults, never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vorna::agent::parseHeartbeatBody(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
