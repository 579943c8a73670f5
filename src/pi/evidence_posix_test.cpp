// What only POSIX has: programs ended by a signal, and the fixed evidence commands, which are
// POSIX programs.
#include <gtest/gtest.h>

#include "pi/evidence.h"
#include "platform/platform.h"
#include "support/child_program.h"

namespace vorna::pi {
namespace {

TEST(PiRunAllowlisted, ASignalledProgramCountsAsFailed) {
  auto c = testing::childCommand({"out:x", "raise:KILL"});
  EvidenceLine line = runAllowlisted(c.program, c.args);
  EXPECT_EQ(line.ExitCode, 1);
  EXPECT_EQ(line.Output, "x");
}

TEST(PiGatherEvidence, RunsTheFixedCommandsInOrder) {
  auto lines = GatherEvidence();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Command, "df -h /");
  EXPECT_EQ(lines[1].Command, "uptime");
  EXPECT_EQ(lines[2].Command, "hostname");
  EXPECT_EQ(lines[3].Command, "tail -n 50 /var/log/messages");
  for (const auto& l : lines) EXPECT_LE(l.Output.size(), kMaxEvidenceOutput) << l.Command;
  auto host = platform::hostName();
  if (lines[2].ExitCode == 0 && host) {
    EXPECT_EQ(lines[2].Output, *host + "\n");
  }
}

}  // namespace
}  // namespace vorna::pi
