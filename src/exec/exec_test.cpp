#include "exec/exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/files.h"
#include "support/other_user.h"
#include "support/temp_env.h"

namespace vorna::exec {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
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

StepResult runShell(const Context& ctx, const std::string& script, base::Duration timeout = 30s,
                   std::int64_t maxOutput = 4096, Fields extra = {}) {
  Fields args = {"-c", script, "sh"};
  for (auto& e : extra) args.push_back(std::move(e));
  return exec::Run(
      ctx,
      {.id = "step-0", .program = "sh", .args = args, .timeout = timeout, .maxOutput = maxOutput});
}

TEST(ExecRun, ReportsExitStatusAndOutput) {
  auto r = runShell(Context::background(), "echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.ID, "step-0");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Output, "out\nerr\n");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_GE(r.DurationMs, 0);

  auto ok = exec::Run(Context::background(), {.id = "step-1", .program = "true", .timeout = 30s});
  EXPECT_EQ(ok.ID, "step-1");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Output, "");
}

// The agent's credentials stay with the agent; everything else is inherited.
TEST(ExecRun, ProgramsGetTheEnvironmentWithoutTheAgentsCredentials) {
  testing::ScopedEnv env;
  for (auto name : kCredentialVariables) env.set(std::string(name), "sensitive-value");
  env.set("VORNA_SERVER", "http://mw.example");
  auto r = exec::Run(Context::background(), {.id = "s", .program = "env", .timeout = 30s});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output.find("sensitive-value"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("VORNA_SERVER=http://mw.example\n"), std::string::npos) << r.Output;
}

// "./check.sh" in a directory anyone can write runs only when the file is trusted; in the
// agent's own directory it runs as it is.
TEST(ExecRun, RelativeProgramsFromASharedDirectoryMustBeTrusted) {
  using std::filesystem::perms;
  testing::TempDir tmp;
  const std::string shared = tmp / "shared", own = tmp / "own";
  for (const auto& d : {shared, own}) std::filesystem::create_directory(d);
  std::filesystem::permissions(shared, perms::all | perms::sticky_bit);
  auto plant = [](const std::string& path) {
    testing::writeText(path, "#!/bin/sh\necho ran\n");
    testing::makeExecutable(path);
  };
  plant(shared + "/mine.sh");
  plant(shared + "/open.sh");
  std::filesystem::permissions(shared + "/open.sh", perms::others_write,
                               std::filesystem::perm_options::add);
  plant(own + "/open.sh");
  std::filesystem::permissions(own + "/open.sh", perms::others_write,
                               std::filesystem::perm_options::add);
  auto run = [](const std::string& dir, const std::string& program) {
    return exec::Run(Context::background(),
                     {.id = "s", .dir = dir, .program = program, .timeout = 30s});
  };
  EXPECT_EQ(run(shared, "./mine.sh").Output, "ran\n");
  EXPECT_EQ(run(own, "./open.sh").Output, "ran\n");
  auto refused = run(shared, "./open.sh");
  EXPECT_EQ(refused.ExitCode, -1);
  EXPECT_EQ(refused.Output, "not run: ./open.sh is in a directory other users can write (" +
                                shared + ": writable by other users (mode 1777); fix: chmod go-w " +
                                shared + "), and " + shared +
                                "/open.sh: writable by other users (mode 0757); fix: chmod go-w " +
                                shared + "/open.sh\n");
  if (testing::canGiveAway()) {
    plant(shared + "/check.sh");
    ASSERT_TRUE(testing::giveToOtherUser(shared + "/check.sh"));
    auto planted = run(shared, "./check.sh");
    EXPECT_EQ(planted.ExitCode, -1);
    EXPECT_NE(planted.Output.find("check.sh: owned by uid 65534"), std::string::npos)
        << planted.Output;
  }
}

TEST(ExecRun, RunsInTheGivenDirectory) {
  testing::TempDir tmp;
  testing::writeText(tmp / "note.txt", "from the directory");
  auto r = exec::Run(
      Context::background(),
      {.id = "step-0", .dir = tmp.path(), .program = "cat", .args = {"note.txt"}, .timeout = 30s});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "from the directory");
}

TEST(ExecRun, TimeOutKillsAndKeepsOutputSoFar) {
  auto r = runShell(Context::background(), "echo before; exec sleep 60", 300ms);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Output, "before\n");
  EXPECT_GE(r.DurationMs, 300);
  EXPECT_LT(r.DurationMs, 30000);
}

TEST(ExecRun, CallersDeadlineCountsAsTimeOut) {
  auto ctx = Context::background().withTimeout(200ms);
  auto r = runShell(ctx, "exec sleep 60", 60s);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.TimedOut);
}

TEST(ExecRun, NonPositiveTimeOutStartsNothing) {
  for (base::Duration timeout : {base::Duration(0), base::Duration(-1s)}) {
    testing::TempDir tmp;
    auto r = runShell(Context::background(), ": > \"$1\"", timeout, 4096, {tmp / "ran"});
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.Output, "");
    EXPECT_NE(::access((tmp / "ran").c_str(), F_OK), 0) << "the program was started";
  }
}

TEST(ExecRun, StartFailuresGiveMinusOneAndNoOutput) {
  testing::TempDir tmp;
  auto missing = exec::Run(
      Context::background(),
      {.id = "step-0", .program = "vorna-no-such-program-7f3a", .args = {"arg"}, .timeout = 30s});
  auto noDir = exec::Run(Context::background(),
                         {.id = "step-1", .dir = tmp / "gone", .program = "true", .timeout = 30s});
  for (const auto& r : {missing, noDir}) {
    EXPECT_EQ(r.ExitCode, -1) << r.ID;
    EXPECT_EQ(r.Output, "") << r.ID;
    EXPECT_FALSE(r.TimedOut) << r.ID;
  }
}

TEST(ExecRun, KeepsTheLastBytesEvenInsideACharacter) {
  testing::TempDir tmp;
  // 5000 bytes: one ASCII byte, 2499 two-byte characters, one ASCII byte. The cut at byte 904
  // falls on the second byte of a character.
  std::string text = "A";
  for (int i = 0; i < 2499; ++i) text += "\xC3\xA9";
  text += "z";
  ASSERT_EQ(text.size(), 5000u);
  testing::writeText(tmp / "big.txt", text);
  auto r = exec::Run(Context::background(),
                     {.id = "step-0", .program = "cat", .args = {tmp / "big.txt"}, .timeout = 30s});
  EXPECT_EQ(r.ExitCode, 0);
  ASSERT_EQ(r.Output.size(), 4096u);
  EXPECT_EQ(r.Output, text.substr(904));
  EXPECT_EQ(static_cast<unsigned char>(r.Output[0]), 0xA9);

  auto none = exec::Run(Context::background(), {.id = "step-1",
                                                .program = "cat",
                                                .args = {tmp / "big.txt"},
                                                .timeout = 30s,
                                                .maxOutput = 0});
  EXPECT_EQ(none.Output, "");
}

TEST(ExecRun, CancellationFromAnotherThreadStopsTheProgram) {
  testing::TempDir tmp;
  std::string marker = tmp / "running";
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    auto until = Clock::now() + 30s;
    while (Clock::now() < until && ::access(marker.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(5ms);
    }
    ctx.cancel();
  });
  auto r = runShell(ctx, "echo started; : > \"$1\"; exec sleep 60", 60s, 4096, {marker});
  // A killed process has no exit status on this platform.
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Output, "started\n");
  EXPECT_LT(r.DurationMs, 30000);
}

TEST(ExecRun, CancelledBeforeStartRunsNothing) {
  testing::TempDir tmp;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = runShell(ctx, ": > \"$1\"", 30s, 4096, {tmp / "ran"});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_NE(::access((tmp / "ran").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vorna::exec
