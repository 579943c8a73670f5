// A step's `run` text comes from a plan and the values of its references from captured output:
// any text with any value must give a rewritten text or a refusal, and a value that is not plain
// is never read where the rewritten text is arithmetic or a here-document. The first line feed
// separates the value from the text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "exec/shell.h"
#include "workflow/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string value(in.substr(0, cut));
  const std::string_view text = in.substr(cut + 1);
  const std::map<std::string, std::string> vars = {{"V", value}, {"N", "12"}};
  auto out = workflow::rewriteReferences(text, vars);
  if (!out) return 0;
  const std::string entry = "${" + std::string(workflow::kVariablePrefix) + "V}";
  if (!workflow::isPlainValue(value)) {
    // Where sh expands the value, it is data: never inside single quotes or a here-document.
    const auto scan = exec::scanShell(*out);
    for (auto at = out->find(entry); at != std::string::npos; at = out->find(entry, at + 1)) {
      const auto q = scan.quoting[at];
      // Only where sh expands it.
      if (q != exec::Quoting::None && q != exec::Quoting::Double && q != exec::Quoting::HereDoc) {
        continue;
      }
      if (q == exec::Quoting::HereDoc || (scan.places[at] & exec::kArithmetic) != 0) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
