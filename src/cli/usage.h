#pragma once

#include <string_view>

namespace vorna::cli {

// The program's usage text, printed by the help words and after an unknown command: kUsage
// on POSIX, kWindowsUsage on Windows, where the install, the service and the configuration
// directory are the system's own.
extern const std::string_view kUsage;
extern const std::string_view kWindowsUsage;
std::string_view usage();

}  // namespace vorna::cli
