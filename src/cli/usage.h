#pragma once

#include <string>
#include <string_view>

namespace vorna::cli {

// The program's usage text, printed by the help words and after an unknown command: kUsage on
// POSIX, windowsUsage() on Windows.
extern const std::string_view kUsage;
std::string_view usage();
// kUsage with the lines about the install, the service and the configuration directory in the
// Windows forms.
std::string windowsUsage();

}  // namespace vorna::cli
