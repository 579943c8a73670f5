#include "exec/exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::exec {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using testing::ChildSignal;
using Fields = std::vector<std::string>;

TEST(ExecSplitFields, FollowsTheSplittingRules) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string line;
    Fields want;
  } cases[] = {
      {R"(echo "hello world")", {"echo", "hello world"}},
      {"a  b\tc", {"a", "b", "c"}},
      {" \t\nlead and trail\n ", {"lead", "and", "trail"}},
      {R"('it''s')", {"its"}},
      {R"(a "" b)", {"a", "b"}},
      {R"(x "" '')", {"x"}},
      {R"("")", {}},
      {"''", {}},
      {"", {}},
      {" \t\n ", {}},
      {R"(""a a"")", {"a", "a"}},
      {R"(ab"c d"e)", {"abc de"}},
      {R"(echo \"x\")", {"echo", "\"x\""}},
      {R"(echo 'a\"b')", {"echo", R"(a\"b)"}},
      {R"("a\"b")", {"a\"b"}},
      {R"(echo "unterminated)", {"echo", "unterminated"}},
      {R"(echo 'open  space)", {"echo", "open  space"}},
      {"echo x\\", {"echo", "x"}},
      {"\"\\", {}},
      {R"('a\b')", {R"(a\b)"}},
      {R"("a\b")", {"ab"}},
      {R"(a\b)", {"ab"}},
      {R"(a\\b)", {R"(a\b)"}},
      {R"('\'')", {"\\"}},
      {R"(\')", {"'"}},
      {R"(C:\tools\x.exe)", {"C:toolsx.exe"}},
      {R"('C:\tools\x.exe')", {R"(C:\tools\x.exe)"}},
      {R"("it's" 'say "hi"')", {"it's", "say \"hi\""}},
      {"a\\ b", {"a b"}},
      {"a\\\nb", {"a\nb"}},
      {"\"a\tb\nc\"", {"a\tb\nc"}},
      {"a b\r\nc", {"a", "b\r", "c"}},
      {"a\fb\vc\rd", {"a\fb\vc\rd"}},
      {"nb\xC2\xA0sp \xE3\x80\x80x", {"nb\xC2\xA0sp", "\xE3\x80\x80x"}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
      {"a\xFF"
       "b",
       {"a" + fffd + "b"}},
      {"'\xE2\x82'", {fffd + fffd}},
      {"\\\xFF", {fffd}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitFields(c.line), c.want) << c.line;
}

TEST(ExecCommand, SplitsProgramAndArguments) {
  auto cmd = Command(R"(echo "hello world" x)");
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, "echo");
  EXPECT_EQ(cmd->args, (Fields{"hello world", "x"}));

  auto bare = Command("whoami");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->program, "whoami");
  EXPECT_TRUE(bare->args.empty());

  for (const char* empty : {"", " \t\n", R"("" '')"}) {
    auto r = Command(empty);
    ASSERT_FALSE(r.has_value()) << empty;
    EXPECT_EQ(r.error().message(), "empty command");
  }
}

// The spec that runs the child program with these actions.
RunSpec child(std::string id, std::vector<std::string> actions, base::Duration timeout = 30s) {
  auto c = testing::childCommand(std::move(actions));
  return {.id = std::move(id), .program = c.program, .args = c.args, .timeout = timeout};
}

TEST(ExecRun, ReportsExitStatusAndOutput) {
  auto r = exec::Run(Context::background(), child("step-0", {"line:out", "err:err\n", "exit:3"}));
  EXPECT_EQ(r.ID, "step-0");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Output, "out\nerr\n");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_GE(r.DurationMs, 0);

  auto ok = exec::Run(Context::background(), child("step-1", {}));
  EXPECT_EQ(ok.ID, "step-1");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Output, "");
}

// The agent's credentials stay with the agent; everything else is inherited.
TEST(ExecRun, ProgramsGetTheEnvironmentWithoutTheAgentsCredentials) {
  testing::ScopedEnv env;
  std::vector<std::string> actions;
  for (auto name : kCredentialVariables) {
    env.set(std::string(name), "sensitive-value");
    actions.push_back("env:" + std::string(name));
    actions.push_back("out:|");
  }
  env.set("VORNA_SERVER", "http://mw.example");
  actions.push_back("env:VORNA_SERVER");
  auto r = exec::Run(Context::background(), child("s", actions));
  EXPECT_EQ(r.ExitCode, 0);
  std::string want;
  for (std::size_t i = 0; i < kCredentialVariables.size(); ++i) want += "<unset>|";
  EXPECT_EQ(r.Output, want + "http://mw.example");
}

TEST(ExecRun, RunsInTheGivenDirectory) {
  testing::TempDir tmp;
  auto spec = child("step-0", {"cwd"});
  spec.dir = tmp.path();
  auto r = exec::Run(Context::background(), spec);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(std::filesystem::equivalent(platform::fsPath(r.Output), platform::fsPath(tmp.path())))
      << r.Output;
}

TEST(ExecRun, TimeOutKillsAndKeepsOutputSoFar) {
  const auto run = testing::runPastLimit([](auto limit, const ChildSignal& ready) {
    return exec::Run(Context::background(),
                     child("step-0", {"line:before", ready.action(), "sleep"}, limit));
  });
  const auto& r = run.result;
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Output, "before\n");
  EXPECT_GE(r.DurationMs, run.limit.count());
  EXPECT_LT(r.DurationMs, (run.limit + 30s) / 1ms);
}

TEST(ExecRun, CallersDeadlineCountsAsTimeOut) {
  auto ctx = Context::background().withTimeout(200ms);
  auto r = exec::Run(ctx, child("step-0", {"sleep"}, 60s));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.TimedOut);
}

TEST(ExecRun, NonPositiveTimeOutStartsNothing) {
  for (base::Duration timeout : {base::Duration(0), base::Duration(-1s)}) {
    ChildSignal ran;
    auto r = exec::Run(Context::background(), child("step-0", {ran.action()}, timeout));
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.Output, "");
    EXPECT_FALSE(ran.wait(0ms)) << "the program was started";
  }
}

TEST(ExecRun, StartFailuresGiveMinusOneAndNoOutput) {
  testing::TempDir tmp;
  auto missing = exec::Run(
      Context::background(),
      {.id = "step-0", .program = "vorna-no-such-program-7f3a", .args = {"arg"}, .timeout = 30s});
  auto noDir = child("step-1", {});
  noDir.dir = tmp / "gone";
  for (const auto& r : {missing, exec::Run(Context::background(), noDir)}) {
    EXPECT_EQ(r.ExitCode, -1) << r.ID;
    EXPECT_EQ(r.Output, "") << r.ID;
    EXPECT_FALSE(r.TimedOut) << r.ID;
  }
}

TEST(ExecRun, KeepsTheLastBytesEvenInsideACharacter) {
  // 5000 bytes: one ASCII byte, 2499 two-byte characters, one ASCII byte. The cut at byte 904
  // falls on the second byte of a character.
  std::string text = "A";
  for (int i = 0; i < 2499; ++i) text += "\xC3\xA9";
  text += "z";
  ASSERT_EQ(text.size(), 5000u);
  auto r = exec::Run(Context::background(), child("step-0", {"out:" + text}));
  EXPECT_EQ(r.ExitCode, 0);
  ASSERT_EQ(r.Output.size(), 4096u);
  EXPECT_EQ(r.Output, text.substr(904));
  EXPECT_EQ(static_cast<unsigned char>(r.Output[0]), 0xA9);

  auto spec = child("step-1", {"out:" + text});
  spec.maxOutput = 0;
  EXPECT_EQ(exec::Run(Context::background(), spec).Output, "");
}

TEST(ExecRun, CancellationFromAnotherThreadStopsTheProgram) {
  ChildSignal running;
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    running.wait();
    ctx.cancel();
  });
  auto r = exec::Run(ctx, child("step-0", {"line:started", running.action(), "sleep"}, 60s));
  EXPECT_EQ(r.ExitCode, testing::killedStatus().exitCode());
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Output, "started\n");
  EXPECT_LT(r.DurationMs, 30000);
}

TEST(ExecRun, CancelledBeforeStartRunsNothing) {
  ChildSignal ran;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = exec::Run(ctx, child("step-0", {ran.action()}));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_FALSE(ran.wait(0ms));
}

}  // namespace
}  // namespace vorna::exec
