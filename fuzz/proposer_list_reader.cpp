// The proposer's lists (incidents, plans, change requests) come from the middleware: any bytes
// must give records or an error, an error leaves what was read before, and no answer gives more
// rows than the bound.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pi/client.h"

namespace {

template <class T>
void readAs(std::string_view body) {
  std::vector<T> out(1);
  if (vorna::pi::decodeList(body, out)) {
    if (out.size() != 1) __builtin_trap();
    return;
  }
  if (out.size() > vorna::pi::kMaxListRows) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna::pi;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  readAs<Incident>(body);
  readAs<Plan>(body);
  readAs<ChangeRequest>(body);
  std::vector<Incident> incidents;
  if (!decodeList(body, incidents)) {
    for (const auto& in : incidents) {
      if (in.Evidence && !in.Evidence->is_object()) __builtin_trap();
    }
  }
  return 0;
}
