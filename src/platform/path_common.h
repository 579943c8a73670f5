// Lexical path cleaning that every system shares. Internal to platform/.
#pragma once

#include <string>
#include <string_view>

namespace vorna::platform {

// The elements of rest (a path without its volume), split at any of `separators`, with empty
// and "." elements dropped and ".." resolved lexically (kept at the front of a relative path,
// dropped at the root of a rooted one), joined with sep. Empty when nothing is left.
std::string cleanElements(std::string_view rest, std::string_view separators, char sep,
                          bool rooted);

}  // namespace vorna::platform
