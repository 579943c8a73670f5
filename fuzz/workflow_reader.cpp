// Workflow documents come from plan repositories: any bytes must give a workflow or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "workflow/workflow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)vorna::workflow::Parse(doc);
  static const std::vector<std::string> files = {"fix.sh", "sub/check.sh"};
  (void)vorna::workflow::ParseWithFiles(doc, files);
  return 0;
}
