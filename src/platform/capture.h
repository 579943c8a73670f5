// What the process launchers of every system share: the buffer of one captured output stream.
// Internal to platform/.
#pragma once

#include <cstddef>
#include <string>

namespace vorna::platform {

// Collects one captured stream, keeping the last `limit` bytes when limit > 0.
struct Sink {
  std::string* text = nullptr;
  std::size_t limit = 0;
  bool* truncated = nullptr;

  void append(const char* data, std::size_t n) {
    text->append(data, n);
    // Trim in batches so a long stream costs amortised constant work per byte.
    if (limit > 0 && text->size() > 2 * limit + 65536) trim();
  }
  void trim() {
    if (limit > 0 && text->size() > limit) {
      text->erase(0, text->size() - limit);
      *truncated = true;
    }
  }
};

}  // namespace vorna::platform
