// Discovery on the Windows build: the fixed system and processor names, and the facts it leaves
// to the capability overlay.
#include <gtest/gtest.h>

#include "cap/cap.h"

namespace vorna::cap {
namespace {

TEST(WindowsDiscovery, ReportsWindowsOnAmd64AndLeavesHostFactsEmpty) {
  auto caps = Discover();
  EXPECT_EQ(caps.OS, "windows");
  EXPECT_EQ(caps.Architecture, "amd64");
  EXPECT_EQ(caps.Init, "");
  ASSERT_TRUE(caps.Facts);
  EXPECT_EQ(caps.Facts->Kernel, "");
  EXPECT_EQ(caps.Facts->MemoryMb, 0);
  EXPECT_EQ(caps.Facts->UptimeSeconds, 0);
  EXPECT_TRUE(caps.Facts->Disks && caps.Facts->Disks->empty());
  EXPECT_GE(caps.Facts->CPUs, 1);
  EXPECT_NE(caps.Facts->User.find('\\'), std::string::npos) << caps.Facts->User;
  ASSERT_TRUE(caps.Interpreters);
  EXPECT_EQ(caps.Interpreters->size(), 3u);
  auto j = toJson(caps);
  EXPECT_EQ(j["os"], "windows");
  EXPECT_EQ(j["architecture"], "amd64");
  EXPECT_FALSE(j.contains("init"));
  EXPECT_FALSE(j["facts"].contains("kernel"));
  EXPECT_FALSE(j["facts"].contains("memoryMb"));
  EXPECT_EQ(j["facts"]["disks"], base::Json::array());
}

}  // namespace
}  // namespace vorna::cap
