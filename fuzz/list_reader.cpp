// The pending-execution and agent lists come from the middleware without credentials: any bytes
// must give rows and records or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mw/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rows = vorna::mw::decodeList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows) return 0;
  (void)vorna::mw::decodePending(*rows);
  (void)vorna::mw::decodeAgents(*rows);
  return 0;
}
