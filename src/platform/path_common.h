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

// path as the system's file calls take it at any length: on Windows an absolute path too long
// for the ordinary form in its long form (windowsLongPath); any other path as it is.
std::string systemPathForm(std::string_view path);

}  // namespace vorna::platform
