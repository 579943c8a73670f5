// The capability overlay is an operator's file: any bytes must merge or leave the snapshot as it
// was, the result must still offer "workflow_v2", and its report must be JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cap/cap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  cap::Capabilities snap;
  snap.OS = "linux";
  snap.Architecture = "amd64";
  snap.Shells = {"sh", "bash"};
  snap.Interpreters = cap::InterpreterMap{{"python3", "3.11.2"}, {"pwsh", std::nullopt}};
  snap.Commands = {"systemctl", "df"};
  snap.Capabilities = {"filesystem", "workflow_v2"};
  snap.Facts.emplace();
  snap.Facts->Kernel = "6.1.0";
  snap.Facts->CPUs = 2;
  snap.Facts->Disks = std::vector<cap::Disk>{{.Mount = "/", .SizeGb = 20, .UsedPct = 50}};
  auto merged =
      cap::mergeOverlay(std::string_view(reinterpret_cast<const char*>(data), size), snap);
  if (!merged.Capabilities ||
      std::ranges::find(*merged.Capabilities, "workflow_v2") == merged.Capabilities->end()) {
    __builtin_trap();
  }
  if (!base::parseJson(base::encodeJson(cap::toJson(merged)))) __builtin_trap();
  return 0;
}
