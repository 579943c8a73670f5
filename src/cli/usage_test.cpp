#include "cli/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace vorna::cli {
namespace {

// Windows gets the same text but for the lines about the install, the service and the
// configuration directory, which name its own places and tools instead of POSIX ones.
TEST(Usage, WindowsTextNamesOnlyWindowsPlaces) {
  const std::string win = windowsUsage();
  for (const char* posix :
       {"/usr/local", "~/.local", "systemd", "launchd", "~/.config", "--user", "$XDG"}) {
    EXPECT_EQ(win.find(posix), std::string::npos) << posix;
  }
  for (const char* windows : {"%ProgramFiles%\\vorna", "%ProgramData%\\vorna\\SERVICE",
                              "%APPDATA%\\vorna", "LocalSystem", "--state-dir DIR"}) {
    EXPECT_NE(win.find(windows), std::string::npos) << windows;
  }
  const std::string_view posix = kUsage;
  EXPECT_TRUE(win.starts_with(posix.substr(0, posix.find("  vorna-agent install"))));
  EXPECT_TRUE(win.ends_with(posix.substr(posix.find("\nEnv "))));
  EXPECT_EQ(usage(), platform::onWindows() ? std::string_view(win) : kUsage);
}

}  // namespace
}  // namespace vorna::cli
