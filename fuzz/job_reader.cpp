// Poll answers come from the middleware: any bytes must give a job or an error, and the job's
// step time limit must stay a positive span a deadline can hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "job/job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto job = vorna::agent::decodeJob(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!job) return 0;
  auto limit = vorna::agent::jobTimeout(*job);
  if (limit <= std::chrono::seconds(0) || limit > std::chrono::years(100)) __builtin_trap();
  return 0;
}
