#pragma once

#include <string_view>

namespace vorna::base {

// The program's version text, fixed when the program is built.
std::string_view Version();

}  // namespace vorna::base
