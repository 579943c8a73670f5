/*
 * Drives the evidence code with a child program that acts out scripted actions and with small stub
 * readings, so that output and exit code are known in advance. runChild sends actions through
 * runAllowlisted, and childCommandText builds the command text such a run must report. The
 * gatherOne tests start from an EvidenceCommand entry instead, and pass the screen to reach a
 * reading or a program. Expected long outputs are worked out from kMaxEvidenceOutput.
 */
#include "pi/evidence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "platform/fs.h"
#include "platform/host.h"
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
  // Has to join as screened does, with single spaces and no quoting, since the two strings are
  // compared for equality.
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
  // Puts the child flag in front of the actions, because this table calls runAllowlisted directly
  // and needs full argument lists.
  auto withFlag = [&](std::vector<std::string> actions) {
    actions.insert(actions.begin(), self.args.front());
    return actions;
  };
  // A program that cannot be started reports 1 with empty output, while exit:3 comes through as 3:
  // runBounded replaces just the negative codes with 1.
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
  // The run writes 400 * 7 + 100000 + 3 = 102803 bytes. The last 4096 are 4093 bytes of the flood
  // and END; the 0x81 bytes come back unchanged, not replaced as invalid text.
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
  // The output opens with the descendant's process id on its own line, then the text written
  // before the hang. Both survive the kill, and strtoll stops at the newline, so the id can be
  // read from the same string.
  const auto nl = line.Output.find('\n');
  ASSERT_NE(nl, std::string::npos) << line.Output;
  EXPECT_EQ(line.Output.substr(nl + 1), "partial");
  const auto descendant = std::strtoll(line.Output.c_str(), nullptr, 10);
  ASSERT_GT(descendant, 0) << line.Output;
  EXPECT_TRUE(testing::waitGone(descendant));
}

TEST(PiRunAllowlisted, ProgramsNeverSeeTheCredentialsOrTheModelKey) {
  testing::ScopedEnv env;
  // Set in the test's own process, from which a child inherits by default, so four <unset> results
  // mean the runner removed them.
  env.set("VORNA_AI_API_KEY", "sk-one").set("OPENROUTER_API_KEY", "sk-two");
  env.set("VORNA_AGENT_TOKEN", "tok").set("VORNA_AGENT_SECRET", "sec");
  EvidenceLine line =
      runChild({"env:VORNA_AI_API_KEY", "out: ", "env:OPENROUTER_API_KEY",
                "out: ", "env:VORNA_AGENT_TOKEN", "out: ", "env:VORNA_AGENT_SECRET"});
  EXPECT_EQ(line.Output, "<unset> <unset> <unset> <unset>");
}

// Flattens an entry to one string with marks for its flags, so that one comparison covers a
// table's order, arguments and flags.
std::vector<std::string> texts(const std::vector<EvidenceCommand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    std::string t(c.program);
    for (auto a : c.args) t.append(" ").append(a);
    out.push_back(t + (c.reading ? " [reading]" : "") + (c.newestFirst ? " [newest first]" : ""));
  }
  return out;
}

TEST(PiEvidenceCommands, OneListPerSystem) {
  EXPECT_EQ(
      texts(posixEvidenceCommands()),
      (std::vector<std::string>{"df -h /", "uptime", "hostname", "tail -n 50 /var/log/messages"}));
  EXPECT_EQ(texts(windowsEvidenceCommands()),
            (std::vector<std::string>{"free space of %SystemDrive% (GetDiskFreeSpaceExW) [reading]",
                                      "uptime (GetTickCount64) [reading]", "hostname",
                                      "wevtutil qe System /c:50 /rd:true /f:text [newest first]"}));
  const bool windows = platform::hostOS() == "windows";
  // Compares addresses: both accessors return a reference to their own static vector, so identity
  // shows which table was picked.
  EXPECT_EQ(&evidenceCommands(), windows ? &windowsEvidenceCommands() : &posixEvidenceCommands());
}

// The readings work on every system (the platform calls behind them exist on both).
TEST(PiGatherOne, ReadingsOfThisHost) {
  // Takes the Windows table by name, not through evidenceCommands(), so the readings run on other
  // hosts too. Indexes 0 and 1 rely on that table's order.
  const auto& list = windowsEvidenceCommands();
  EvidenceLine disk = gatherOne(list[0]);
  EXPECT_EQ(disk.Command, "free space of %SystemDrive% (GetDiskFreeSpaceExW)");
  EXPECT_EQ(disk.ExitCode, 0) << disk.Output;
  // The volume is cut off as plain text before matching, because it can hold characters special to
  // a regular expression, such as the backslash in "C:\".
  const std::string volume = platform::systemVolume() + " ";
  ASSERT_TRUE(disk.Output.starts_with(volume)) << disk.Output;
  const std::string size = "[0-9]+\\.[0-9][BKMGTPE]";
  EXPECT_TRUE(std::regex_match(
      disk.Output.substr(volume.size()),
      std::regex("size " + size + " used " + size + " avail " + size + " use [0-9]+%\n")))
      << disk.Output;
  EvidenceLine up = gatherOne(list[1]);
  EXPECT_EQ(up.Command, "uptime (GetTickCount64)");
  EXPECT_EQ(up.ExitCode, 0) << up.Output;
  // 90061 seconds since boot read "up 1 days, 01:01:01"; full days leave the hour field, so it
  // stays at two digits.
  EXPECT_TRUE(
      std::regex_match(up.Output, std::regex("up [0-9]+ days, [0-9]{2}:[0-5][0-9]:[0-5][0-9]\n")))
      << up.Output;
}

base::Result<std::string> failingReading() {
  return base::fail("no such reading");
}
base::Result<std::string> longReading() {
  return std::string(10000, 'x') + "END";
}
// At namespace scope because EvidenceReading is a plain function pointer, which a capturing lambda
// cannot become.
int readingsTaken = 0;
base::Result<std::string> countedReading() {
  ++readingsTaken;
  return std::string("read");
}

// Readings are bounded and screened as programs are; a failed one carries its error.
TEST(PiGatherOne, ReadingsFailBoundedAndScreened) {
  EvidenceLine failed = gatherOne({.program = "a reading", .args = {}, .reading = failingReading});
  EXPECT_EQ(failed.Command, "a reading");
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_EQ(failed.Output, "no such reading\n");
  EvidenceLine longOne = gatherOne({.program = "long", .args = {}, .reading = longReading});
  // 10003 bytes shrink to the last 4096: 4093 x and END.
  EXPECT_EQ(longOne.Output, std::string(kMaxEvidenceOutput - 3, 'x') + "END");
  readingsTaken = 0;
  EvidenceLine refused = gatherOne({.program = "sudo read", .args = {}, .reading = countedReading});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Output, "plan-initiated privilege escalation is forbidden: sudo ");
  // Zero shows that the screen comes before the call, and not just that the reading's result is
  // dropped.
  EXPECT_EQ(readingsTaken, 0);
}

// A program that writes the newest first keeps the start of its output, within the same bound.
TEST(PiGatherOne, NewestFirstKeepsTheStart) {
  // 6 + 20000 + 6 = 20012 bytes exceed the 4096 kept but fit in the 64 KiB read for a newest-first
  // program. So the runner hands over the whole output and runBounded cuts its tail; with the flag
  // off, the runner itself keeps the last 4096.
  const auto c = testing::childCommand({"out:NEWEST", "big:20000", "out:OLDEST"});
  // The views point into c.args, so c has to outlive the commands built below.
  std::vector<std::string_view> args(c.args.begin(), c.args.end());
  for (bool newestFirst : {true, false}) {
    SCOPED_TRACE(newestFirst);
    EvidenceLine line = gatherOne(
        {.program = c.program, .args = args, .reading = nullptr, .newestFirst = newestFirst});
    EXPECT_EQ(line.ExitCode, 0);
    ASSERT_EQ(line.Output.size(), kMaxEvidenceOutput);
    if (newestFirst) {
      EXPECT_EQ(line.Output, "NEWEST" + std::string(kMaxEvidenceOutput - 6, 'x'));
    } else {
      EXPECT_EQ(line.Output, std::string(kMaxEvidenceOutput - 6, 'x') + "OLDEST");
    }
  }
}

}  // namespace
}  // namespace vorna::pi
