// Running records are read back at start-up after a crash, torn or altered as they may be: any
// bytes must give a stand-in result for the execution the file name gives, a failure with one
// step, that the middleware can read as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "job/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  const std::string id = "exec-1";
  const auto left =
      agent::readRecord(std::string_view(reinterpret_cast<const char*>(data), size), id);
  const auto doc = base::parseObject(
      base::encodeJson(agent::interruptedResult(left.record, "2026-01-02T03:04:05Z")));
  if (!doc) __builtin_trap();
  const auto execution = doc->find("executionId");
  const auto status = doc->find("status");
  const auto steps = doc->find("steps");
  if (execution == doc->end() || *execution != id || status == doc->end() || *status != "failed" ||
      steps == doc->end() || !steps->is_array() || steps->size() != 1) {
    __builtin_trap();
  }
  return 0;
}
