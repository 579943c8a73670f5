#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;

ProcessSpec shell(std::string script, std::vector<std::string> extra = {}) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script), "sh"};
  for (auto& e : extra) spec.args.push_back(std::move(e));
  return spec;
}

// Waits for a file the child creates once it is running; false after the safety limit.
bool waitForFile(const std::string& path) {
  auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Whether the process is gone (or a zombie nobody reaps), waiting up to a safety limit.
bool waitGone(pid_t pid) {
  auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Process, ReportsExitStatus) {
  struct Case {
    const char* script;
    std::uint32_t status;
  } cases[] = {{"exit 0", 0},
               {"exit 3", 3},
               {"exit 255", 255},
               // 128 + SIGTERM, how a shell reports a signalled command, is still an exit.
               {"exit 143", 143}};
  for (const auto& c : cases) {
    auto r = runProcess(Context::background(), shell(c.script));
    ASSERT_TRUE(r.started) << r.startError;
    ASSERT_TRUE(r.exitStatus.has_value()) << c.script;
    EXPECT_EQ(*r.exitStatus, c.status);
    EXPECT_EQ(r.exitCode(), c.status);
    EXPECT_EQ(r.success(), c.status == 0);
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.killed);
  }
}

TEST(Process, SignalledProcessHasNoExitStatus) {
  for (const char* script : {"kill -TERM $$", "kill -KILL $$"}) {
    SCOPED_TRACE(script);
    auto r = runProcess(Context::background(), shell(script));
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_TRUE(r.signaled);
    EXPECT_FALSE(r.exitStatus.has_value());
    EXPECT_EQ(r.exitCode(), -1);
    EXPECT_FALSE(r.success());
    EXPECT_FALSE(r.killed);
  }
}

TEST(Process, CombinedOutputKeepsWriteOrder) {
  auto r =
      runProcess(Context::background(), shell("echo a; echo b >&2; echo c; echo d >&2; printf e"));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "a\nb\nc\nd\ne");
  EXPECT_EQ(r.errorOutput, "");
}

TEST(Process, SeparateOutputSplitsStreams) {
  auto spec = shell("echo a; echo b >&2; echo c; echo d >&2");
  spec.combineOutput = false;
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "a\nc\n");
  EXPECT_EQ(r.errorOutput, "b\nd\n");
}

TEST(Process, ArgumentsReachTheProgramLiterally) {
  auto r = runProcess(Context::background(),
                      shell("printf '%s|' \"$@\"", {"a b", "$HOME", "*", "", "'q'"}));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "a b|$HOME|*||'q'|");
}

TEST(Process, InheritsOrReplacesTheEnvironment) {
  auto inherited = runProcess(Context::background(), shell("printf %s \"$PATH\""));
  EXPECT_EQ(inherited.output, getEnv("PATH"));

  auto spec = shell("printf '%s|%s' \"$VORNA_X\" \"${HOME-unset}\"");
  spec.env = std::vector<std::string>{"VORNA_X=given value", "PATH=/usr/bin:/bin"};
  auto given = runProcess(Context::background(), spec);
  ASSERT_TRUE(given.started) << given.startError;
  EXPECT_EQ(given.output, "given value|unset");
}

// A descriptor this process opened without close-on-exec (as a library may open a socket) does
// not reach the program; its standard streams do.
TEST(Process, OnlyTheStandardStreamsReachTheProgram) {
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  auto r = runProcess(Context::background(), shell("for n in 0 1 2 " + fd +
                                                   "; do if [ -e /dev/fd/$n ]; then printf "
                                                   "'%s ' $n; fi; done"));
  ::close(leaked);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "0 1 2 ");
}

TEST(Process, SetEnvEntryReplacesOrAppends) {
  std::vector<std::string> env = {"A=1", "AB=2", "B=3", "A=4"};
  setEnvEntry(env, "A", "x=y");
  setEnvEntry(env, "C", "");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x=y", "AB=2", "B=3", "C="}));
  removeEnvEntries(env, "A");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "B=3", "C="}));
  auto current = environment();
  EXPECT_NE(std::find(current.begin(), current.end(), "PATH=" + getEnv("PATH")), current.end());
}

TEST(Process, RunsInTheGivenDirectory) {
  testing::TempDir tmp;
  testing::writeText(tmp / "tool.sh", "#!/bin/sh\necho tool ran\n");
  ASSERT_EQ(::chmod((tmp / "tool.sh").c_str(), 0755), 0);

  auto spec = shell("pwd -P");
  spec.dir = tmp.path();
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, std::filesystem::canonical(tmp.path()).string() + "\n");

  // A relative program path is taken from the working directory.
  ProcessSpec rel;
  rel.program = "./tool.sh";
  rel.dir = tmp.path();
  auto t = runProcess(Context::background(), rel);
  ASSERT_TRUE(t.started) << t.startError;
  EXPECT_EQ(t.output, "tool ran\n");
}

TEST(Process, OutputCanGoToOurStandardError) {
  testing::TempDir tmp;
  int file = ::open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  auto spec = shell("echo out; echo err >&2; exit 4");
  spec.outputToStderr = true;
  auto r = runProcess(Context::background(), spec);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 4);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(testing::readText(tmp / "stderr"), "out\nerr\n");
}

TEST(Process, StandardInputIsNull) {
  auto r = runProcess(Context::background(),
                      shell("if read x; then echo \"got $x\"; else echo eof; fi"));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "eof\n");
}

TEST(Process, StartFailures) {
  testing::TempDir tmp;
  testing::writeText(tmp / "plain.txt", "not a program\n");
  struct Case {
    std::string program, dir, wantInError;
  } cases[] = {
      {"vorna-no-such-program-7f3a", "", "executable file not found"},
      {tmp / "missing", "", "no such file"},
      {tmp / "plain.txt", "", "permission denied"},
      {"sh", tmp / "missing-dir", "chdir"},
      {"sh", tmp / "plain.txt", "chdir"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.dir = c.dir;
    auto r = runProcess(Context::background(), spec);
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_FALSE(r.exitStatus.has_value());
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.exitCode(), -1);
    EXPECT_EQ(r.output, "");
    std::string err = r.startError;
    std::transform(err.begin(), err.end(), err.begin(), ::tolower);
    EXPECT_NE(err.find(c.wantInError), std::string::npos) << r.startError;
  }
}

TEST(Process, EndedContextStartsNothing) {
  testing::TempDir tmp;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = runProcess(ctx, shell(": > \"$1\"", {tmp / "ran"}));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.startError, "context canceled");
  EXPECT_NE(::access((tmp / "ran").c_str(), F_OK), 0);
}

TEST(Process, CancellationKillsTheWholeGroup) {
  testing::TempDir tmp;
  auto ctx = Context::background().withCancel();
  std::string marker = tmp / "running";
  std::jthread canceller([&] {
    if (waitForFile(marker)) ctx.cancel();
  });
  auto start = Clock::now();
  // The background sleep shares the group; `wait` keeps the shell alive until the kill.
  auto r = runProcess(ctx, shell("sleep 60 & echo $!; : > \"$1\"; wait", {marker}));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(r.signaled);
  EXPECT_FALSE(r.exitStatus.has_value());
  EXPECT_EQ(r.exitCode(), -1);
  EXPECT_LT(took, 30s);
  pid_t sleeper = static_cast<pid_t>(std::atoi(r.output.c_str()));
  ASSERT_GT(sleeper, 0) << r.output;
  EXPECT_TRUE(waitGone(sleeper));
}

TEST(Process, DeadlineKillsAndKeepsOutputSoFar) {
  auto ctx = Context::background().withTimeout(300ms);
  auto start = Clock::now();
  auto r = runProcess(ctx, shell("echo before; exec sleep 60"));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(ctx.deadlineExceeded());
  EXPECT_EQ(r.exitCode(), -1);
  EXPECT_EQ(r.output, "before\n");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);

  // A program that never stops writing still ends at the deadline.
  auto flood = shell("exec yes");
  flood.maxOutputBytes = 4;
  auto y = runProcess(Context::background().withTimeout(300ms), flood);
  EXPECT_TRUE(y.killed);
  EXPECT_EQ(y.output, "y\ny\n");
  EXPECT_TRUE(y.truncated);
}

TEST(Process, DescendantHoldingThePipeDoesNotHoldTheRun) {
  auto spec = shell("sleep 60 & echo $!");
  spec.drainWait = 200ms;
  auto start = Clock::now();
  auto r = runProcess(Context::background(), spec);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_FALSE(r.killed);
  EXPECT_LT(took, 30s);
  pid_t sleeper = static_cast<pid_t>(std::atoi(r.output.c_str()));
  ASSERT_GT(sleeper, 0) << r.output;
  EXPECT_TRUE(waitGone(sleeper));
}

TEST(Process, KeepsTheLastBytesOfLargeOutput) {
  // Far more than a pipe holds, so the reader must keep draining while the child writes.
  auto spec = shell("head -c 300000 /dev/zero | tr '\\0' x; printf END");
  spec.maxOutputBytes = 10;
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "xxxxxxxEND");
  EXPECT_TRUE(r.truncated);

  spec.maxOutputBytes = 0;
  auto all = runProcess(Context::background(), spec);
  EXPECT_EQ(all.output.size(), 300003u);
  EXPECT_FALSE(all.truncated);
}

// Pipes of runs on other threads never reach a program, even when they were made between this
// run's fork and exec.
TEST(Process, ConcurrentRunsLeakNoDescriptors) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  std::vector<std::vector<std::string>> listings(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &listings] {
        for (int i = 0; i < kRuns; ++i) {
          auto r = runProcess(Context::background(), shell("exec ls /proc/self/fd"));
          listings[t].push_back(r.output);
        }
      });
    }
  }
  for (const auto& perThread : listings) {
    ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kRuns));
    for (const auto& listing : perThread) {
      // The standard streams and the one descriptor `ls` opens to read the directory.
      std::set<std::string> extra;
      std::istringstream in(listing);
      for (std::string fd; std::getline(in, fd);) {
        if (fd != "0" && fd != "1" && fd != "2") extra.insert(fd);
      }
      EXPECT_EQ(extra.size(), 1u) << listing;
    }
  }
}

}  // namespace
}  // namespace vorna::platform

namespace vorna::platform {
namespace {

// A tree left by an earlier run is ended only while its leader is the very process that was
// started: another start time or another boot means the id now belongs to someone else.
TEST(LeftoverTree, EndedOnlyWhenTheLeaderIsTheSameProcess) {
  std::promise<ProcessTree> started;
  auto tree = started.get_future();
  ProcessResult res;
  ProcessSpec spec = shell("exec sleep 300");
  spec.onStarted = [&](const ProcessTree& t) { started.set_value(t); };
  std::jthread run([&] { res = runProcess(Context::background(), spec); });
  ASSERT_EQ(tree.wait_for(30s), std::future_status::ready);
  const ProcessTree t = tree.get();
  ASSERT_GT(t.group, 1);
  ASSERT_NE(t.leaderStart, 0u);
  ASSERT_FALSE(t.boot.empty());

  ProcessTree later = t, otherBoot = t, unknown = t;
  later.leaderStart += 1;
  otherBoot.boot = "00000000-0000-0000-0000-000000000000";
  unknown.leaderStart = 0;
  for (const auto& wrong : {later, otherBoot, unknown, ProcessTree{}}) {
    EXPECT_FALSE(endLeftoverTree(wrong));
  }
  EXPECT_EQ(::kill(static_cast<pid_t>(t.group), 0), 0) << "a mismatch must not touch the group";

  EXPECT_TRUE(endLeftoverTree(t));
  run.join();
  EXPECT_TRUE(res.signaled);
  EXPECT_FALSE(res.exitStatus);
}

}  // namespace
}  // namespace vorna::platform
