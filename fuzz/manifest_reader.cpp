// A tree's manifest is read back before a cached tree is used again: any bytes must give a
// manifest within the archive limits or an error, and what a manifest writes must read back to
// the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plan/archive.h"
#include "plan/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  auto m = plan::parseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  if (m->files.size() > static_cast<std::size_t>(plan::kMaxArchiveFiles) ||
      m->dirs.size() > static_cast<std::size_t>(plan::kMaxArchiveDirs)) {
    __builtin_trap();
  }
  std::int64_t total = 0;
  for (const auto& f : m->files) {
    if (f.size < 0 || f.path.empty() || f.path.size() > plan::kMaxManifestPath) __builtin_trap();
    total += f.size;
  }
  if (total > plan::kMaxArchiveBytes) __builtin_trap();
  const std::string written = plan::encodeManifest(*m);
  auto again = plan::parseManifest(written);
  if (!again || !(*again == *m)) __builtin_trap();
  if (plan::encodeManifest(*again) != written) __builtin_trap();
  if (plan::treeDifference(*m, *again)) __builtin_trap();
  return 0;
}
