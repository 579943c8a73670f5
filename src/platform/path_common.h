// Lexical path cleaning that every system shares. Internal to platform/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

// The elements of rest (a path without its volume), split at any of `separators`, with empty
// and "." elements dropped and ".." resolved lexically (kept at the front of a relative path,
// dropped at the root of a rooted one), joined with sep. Empty when nothing is left.
std::string cleanElements(std::string_view rest, std::string_view separators, char sep,
                          bool rooted);

// path as the system's file calls take it at any length: on Windows an absolute path too long
// for the ordinary form in its long form (windowsLongPath); any other path as it is.
std::string systemPathForm(std::string_view path);

// The paths checkTrustedPath judges, top down: base, then base joined with each element of rel
// (split at any of `separators`, empty and "." elements skipped) in turn. rel must be relative
// and hold no "..": otherwise an error for which errUntrusted holds.
base::Result<std::vector<std::string>> trustChain(std::string_view base, std::string_view rel,
                                                  std::string_view separators);

}  // namespace vorna::platform
