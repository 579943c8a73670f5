// Plain job steps come from the middleware as command lines: any bytes must split into non-empty
// UTF-8 fields, and the program is the first of them ("empty command" only without any). The same
// bytes as a workflow's shell text: the scanner gives one quoting per byte and no blank command,
// and the escalation screen reads it to the end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "exec/exec.h"
#include "exec/shell.h"
#include "policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto fields = exec::splitFields(line);
  for (const auto& f : fields) {
    if (f.empty() || base::toValidUtf8(f) != f) __builtin_trap();
  }
  const auto cmd = exec::Command(line);
  if (cmd.has_value() == fields.empty()) __builtin_trap();
  if (cmd && (cmd->program != fields.front() || cmd->args.size() + 1 != fields.size())) {
    __builtin_trap();
  }
  const auto shell = exec::scanShell(line);
  if (shell.quoting.size() != line.size() || shell.places.size() != line.size() ||
      shell.owner.size() != line.size()) {
    __builtin_trap();
  }
  for (const auto& c : shell.commands) {
    if (base::isBlank(c)) __builtin_trap();
  }
  for (const auto& c : shell.all) {
    if (c.quoting.size() != c.text.size()) __builtin_trap();
    if (c.parent != exec::kNoCommand && c.parent >= shell.all.size()) __builtin_trap();
    (void)exec::shellWords(c);
  }
  for (const auto& d : shell.hereDocs) {
    if (d.begin > d.end || d.end > line.size() || d.command >= shell.all.size()) __builtin_trap();
  }
  (void)policy::ScreenShellText(line);
  return 0;
}
