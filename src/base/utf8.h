// UTF-8 decoding with the strict rules of the wire formats: overlong forms, surrogates and code
// points above U+10FFFF are invalid, and each invalid byte is one error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorna::base {

struct DecodedRune {
  char32_t rune;     // U+FFFD when invalid
  std::size_t size;  // bytes consumed, 1 for an invalid byte
  bool valid;
};

// Decodes the rune at the start of s (s must not be empty).
DecodedRune decodeRune(std::string_view s);

void appendUtf8(std::string& out, char32_t r);

// s with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace vorna::base
