// Runs real programs through sh and the fixed evidence commands: POSIX only.
#include "pi/evidence.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform.h"
#include "support/temp_env.h"

namespace vorna::pi {
namespace {

using namespace std::chrono_literals;

TEST(PiRunAllowlisted, ExitCodesOutputAndLimits) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string command;
    std::int64_t exitCode;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"success",
       "sh",
       {"-c", "echo out; echo err >&2"},
       "sh -c echo out; echo err >&2",
       0,
       "out\nerr\n"},
      {"own exit code", "sh", {"-c", "printf x; exit 3"}, "sh -c printf x; exit 3", 3, "x"},
      {"killed by a signal", "sh", {"-c", "kill -9 $$"}, "sh -c kill -9 $$", 1, ""},
      {"not installed", "vorna-no-such-program", {"-h"}, "vorna-no-such-program -h", 1, ""},
      // Refused without running: the line holds an escalation phrase.
      {"escalation",
       "sh",
       {"-c", "sudo id"},
       "sh -c sudo id",
       1,
       "plan-initiated privilege escalation is forbidden: sudo "},
      {"no arguments", "true", {}, "true", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceLine line = runAllowlisted(c.program, c.args);
    EXPECT_EQ(line.Command, c.command);
    EXPECT_EQ(line.ExitCode, c.exitCode);
    EXPECT_EQ(line.Output, c.output);
  }
}

TEST(PiRunAllowlisted, BinaryFloodKeepsItsLastBytes) {
  // 100000 bytes of every byte value in turn, then a marker at the very end.
  EvidenceLine line = runAllowlisted(
      "sh", {"-c",
             "i=0; while [ $i -lt 400 ]; do printf '\\000\\377\\033[2J\\r'; "
             "i=$((i+1)); done; head -c 100000 /dev/zero | tr '\\000' '\\201'; printf END"});
  EXPECT_EQ(line.ExitCode, 0);
  ASSERT_EQ(line.Output.size(), kMaxEvidenceOutput);
  EXPECT_EQ(line.Output, std::string(kMaxEvidenceOutput - 3, '\x81') + "END");
}

TEST(PiRunAllowlisted, AHangingProgramIsKilledAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  // The descendant holds the output open too; the whole group goes.
  EvidenceLine line = runAllowlisted("sh", {"-c", "printf partial; sleep 60 & sleep 60"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(line.ExitCode, 1);
  EXPECT_EQ(line.Output, "partial");
}

TEST(PiRunAllowlisted, ProgramsNeverSeeTheCredentialsOrTheModelKey) {
  testing::ScopedEnv env;
  env.set("VORNA_AI_API_KEY", "sk-one").set("OPENROUTER_API_KEY", "sk-two");
  env.set("VORNA_AGENT_TOKEN", "tok").set("VORNA_AGENT_SECRET", "sec");
  EvidenceLine line =
      runAllowlisted("sh", {"-c",
                            "echo \"${VORNA_AI_API_KEY-unset} ${OPENROUTER_API_KEY-unset} "
                            "${VORNA_AGENT_TOKEN-unset} ${VORNA_AGENT_SECRET-unset}\""});
  EXPECT_EQ(line.Output, "unset unset unset unset\n");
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
