// The evidence a Windows host gathers: the readings, hostname and the System event log.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "pi/evidence.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace vorna::pi {
namespace {

TEST(PiGatherEvidence, RunsTheWindowsCounterpartsInOrder) {
  EXPECT_EQ(platform::systemVolume(), platform::getEnv("SystemDrive") + "\\");
  auto lines = GatherEvidence();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Command, "free space of %SystemDrive% (GetDiskFreeSpaceExW)");
  EXPECT_EQ(lines[1].Command, "uptime (GetTickCount64)");
  EXPECT_EQ(lines[2].Command, "hostname");
  EXPECT_EQ(lines[3].Command, "wevtutil qe System /c:50 /rd:true /f:text");
  for (const auto& l : lines) EXPECT_LE(l.Output.size(), kMaxEvidenceOutput) << l.Command;
  EXPECT_EQ(lines[0].ExitCode, 0) << lines[0].Output;
  EXPECT_TRUE(lines[0].Output.starts_with(platform::systemVolume() + " size ")) << lines[0].Output;
  EXPECT_EQ(lines[1].ExitCode, 0) << lines[1].Output;
  EXPECT_TRUE(lines[1].Output.starts_with("up ")) << lines[1].Output;
  auto host = platform::hostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(lines[2].ExitCode, 0);
  // Names of Windows hosts ignore case; hostname.exe may print the upper-case form.
  const std::string& name = lines[2].Output;
  EXPECT_EQ(base::asciiLower(name.substr(0, name.find_first_of("\r\n"))), base::asciiLower(*host));
  // wevtutil may be missing or fail: the line then carries the failure in its exit code. Wine's
  // stands in without an event log and writes nothing.
  if (lines[3].ExitCode == 0 && !lines[3].Output.empty()) {
    EXPECT_NE(lines[3].Output.find("Event["), std::string::npos) << lines[3].Output;
  }
}

}  // namespace
}  // namespace vorna::pi
