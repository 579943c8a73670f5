// The service's command lines are built by quoting arguments: those arguments must come back
// unchanged through the plain-step splitter. Only for what the quoting is defined for: non-empty
// UTF-8 text without NUL, and without the characters it leaves to the reader (backslash, single
// quote, line feed), which the Windows command-line reader and the splitter read differently.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "exec/exec.h"
#include "service/service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  FuzzedDataProvider in(data, size);
  std::vector<std::string> args;
  while (in.remaining_bytes() > 0 && args.size() < 64) {
    std::string a = in.ConsumeRandomLengthString(256);
    if (a.empty() || a.find_first_of(std::string_view("\0\\'\n", 4)) != std::string::npos ||
        base::toValidUtf8(a) != a) {
      return -1;  // outside the quoting's domain: not added to the corpus
    }
    args.push_back(std::move(a));
  }
  if (exec::splitFields(service::JoinCommand(args)) != args) __builtin_trap();
  return 0;
}
