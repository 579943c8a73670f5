// Configuration files are read at every start: any bytes must give a record or an error, and a
// record written back and read again must be the same record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  auto file = config::decodeFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  for (const auto* interval : {&file->PollInterval, &file->HeartbeatInterval}) {
    (void)config::Duration(*interval, std::chrono::seconds(5));
  }
  auto again = config::decodeFile(config::encodeFile(*file));
  if (file->Kind.empty()) file->Kind = "agent";  // what writing adds
  if (!again || *again != *file) __builtin_trap();
  return 0;
}
