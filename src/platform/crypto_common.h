// What both crypto providers share. Internal to platform/.
#pragma once

#include <string>
#include <string_view>

namespace vorna::platform {

// bytes as lower-case hex digits, two a byte.
inline std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace vorna::platform
