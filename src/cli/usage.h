#pragma once

#include <string_view>

namespace vorna::cli {

// The program's usage text, printed by the help words and after an unknown command.
extern const std::string_view kUsage;

}  // namespace vorna::cli
