// Plan archives come from the middleware: any bytes must unpack, be refused, or fail cleanly,
// and nothing may land outside the destination.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "plan/archive.h"
#include "platform/fs.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // One scratch directory for the whole run, removed when the process ends.
  static const struct Scratch {
    fs::path path;
    Scratch() {
      std::random_device rd;
      path = vorna::platform::fsPath(vorna::platform::tempDir()) /
             ("vorna-fuzz-" + std::to_string(rd()));
      fs::create_directories(path);
    }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch;
  const fs::path& base = scratch.path;
  // The destination sits one level down, so an escape to its parent shows.
  const fs::path dest = base / "tree";
  std::error_code ec;
  fs::create_directory(dest, ec);
  auto err = vorna::plan::extractTarGz(std::string_view(reinterpret_cast<const char*>(data), size),
                                       vorna::platform::utf8Path(dest));
  for (const auto& e : fs::directory_iterator(base)) {
    if (e.path() != dest) __builtin_trap();
  }
  // A failure takes back everything it wrote.
  if (err && !fs::is_empty(dest)) __builtin_trap();
  fs::remove_all(dest, ec);
  return 0;
}
