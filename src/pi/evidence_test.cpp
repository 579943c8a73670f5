#include "pi/evidence.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"
#include "support/child_program.h"
#include "support/temp_env.h"

namespace vorna::pi {
namespace {

using namespace std::chrono_literals;
using testing::ChildSignal;

// The evidence line of the child program acting out these actions.
EvidenceLine runChild(std::vector<std::string> actions,
                      std::chrono::milliseconds limit = kEvidenceTimeout) {
  auto c = testing::childCommand(std::move(actions));
  return runAllowlisted(c.program, c.args, limit);
}

// What runAllowlisted reports as the command of runChild(actions).
std::string childCommandText(const std::vector<std::string>& actions) {
  std::string text = testing::testProgram() + " " + std::string(testing::kChildFlag);
  for (const auto& a : actions) text += " " + a;
  return text;
}

TEST(PiRunAllowlisted, ExitCodesOutputAndLimits) {
  testing::TempDir tmp;
  // A program called without arguments.
  const std::string quiet = tmp / testing::programFileName("quiet");
  ASSERT_EQ(testing::writeChildProgram(quiet, {}), "");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string command;
    std::int64_t exitCode;
    std::string output;
  };
  const std::vector<std::string> success = {"line:out", "err:err\n"};
  const std::vector<std::string> ownCode = {"out:x", "exit:3"};
  const auto self = testing::childCommand({});
  auto withFlag = [&](std::vector<std::string> actions) {
    actions.insert(actions.begin(), self.args.front());
    return actions;
  };
  const std::vector<Case> cases = {
      {"success", self.program, withFlag(success), childCommandText(success), 0, "out\nerr\n"},
      {"own exit code", self.program, withFlag(ownCode), childCommandText(ownCode), 3, "x"},
      {"not installed", "vorna-no-such-program", {"-h"}, "vorna-no-such-program -h", 1, ""},
      // Refused without running: the line holds an escalation phrase.
      {"escalation",
       "sh",
       {"-c", "sudo id"},
       "sh -c sudo id",
       1,
       "plan-initiated privilege escalation is forbidden: sudo "},
      {"no arguments", quiet, {}, quiet, 0, ""},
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
  // Control and invalid bytes, then 100000 bytes of one value, then a marker at the very end.
  std::string chunk;  // 4000 bytes
  for (int i = 0; i < 4000; ++i) chunk += "81";
  EvidenceLine line =
      runChild({"times:400", "bytes:00ff1b5b324a0d", "times:25", "bytes:" + chunk, "out:END"});
  EXPECT_EQ(line.ExitCode, 0);
  ASSERT_EQ(line.Output.size(), kMaxEvidenceOutput);
  EXPECT_EQ(line.Output, std::string(kMaxEvidenceOutput - 3, '\x81') + "END");
}

TEST(PiRunAllowlisted, AHangingProgramIsKilledAtItsLimit) {
  // The descendant holds the output open too; the whole tree goes.
  const auto run = testing::runPastLimit([](auto limit, const ChildSignal& ready) {
    const auto start = std::chrono::steady_clock::now();
    EvidenceLine line =
        runChild({"spawn-holding", "sleep", ";", "out:partial", ready.action(), "sleep"}, limit);
    return std::pair(line, std::chrono::steady_clock::now() - start);
  });
  const auto& [line, took] = run.result;
  EXPECT_LT(took, run.limit + 30s);
  EXPECT_EQ(line.ExitCode, 1);
  const auto nl = line.Output.find('\n');
  ASSERT_NE(nl, std::string::npos) << line.Output;
  EXPECT_EQ(line.Output.substr(nl + 1), "partial");
  const auto descendant = std::strtoll(line.Output.c_str(), nullptr, 10);
  ASSERT_GT(descendant, 0) << line.Output;
  EXPECT_TRUE(testing::waitGone(descendant));
}

TEST(PiRunAllowlisted, ProgramsNeverSeeTheCredentialsOrTheModelKey) {
  testing::ScopedEnv env;
  env.set("VORNA_AI_API_KEY", "sk-one").set("OPENROUTER_API_KEY", "sk-two");
  env.set("VORNA_AGENT_TOKEN", "tok").set("VORNA_AGENT_SECRET", "sec");
  EvidenceLine line =
      runChild({"env:VORNA_AI_API_KEY", "out: ", "env:OPENROUTER_API_KEY",
                "out: ", "env:VORNA_AGENT_TOKEN", "out: ", "env:VORNA_AGENT_SECRET"});
  EXPECT_EQ(line.Output, "<unset> <unset> <unset> <unset>");
}

}  // namespace
}  // namespace vorna::pi
