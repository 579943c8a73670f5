// The launcher's contract on every system. The programs run are the test executable itself as the
// child program (support/child_program.h); what only one system has is tested in
// posix/process_posix_test.cpp and windows/process_windows_test.cpp.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/fs.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using testing::childProcess;
using testing::ChildSignal;
using testing::killedStatus;

// Lets StartFailures compare error texts without regard to letter case. The lambda takes unsigned
// char because std::tolower is undefined for negative values, which a plain char holding a byte
// above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// waitForExit watches a process by its id alone: a running one holds the wait until the context
// ends, its end releases a wait in progress, and an id that names no process any more counts as
// ended.
// A file lock has one holder at a time, a second one of the same process included; a program
// started meanwhile does not inherit it; and the system drops it when its holder dies.
TEST(FileLock, OneHolderAtATimeUntilItGoesOrItsProcessDies) {
  testing::TempDir tmp;
  const std::string path = tmp / "x.lock";
  {
    // The result has two layers: the outer one is false on an error, the inner one is empty when
    // another holder has the lock. That is why the second attempt is a success that carries
    // nothing.
    auto first = tryLockFile(path);
    ASSERT_TRUE(first && *first);
    auto second = tryLockFile(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // The child prints "held" when it finds the lock taken and "locked" when it gets it. `first`
    // is still alive here, so the child must be refused.
    EXPECT_EQ(runProcess(Context::background(), childProcess({"lock:" + path})).output, "held");
  }
  // Leaving the block destroyed `first`, and that alone released the lock. The file itself goes
  // only with releaseAndRemove.
  auto again = tryLockFile(path);
  ASSERT_TRUE(again && *again);
  (*again)->releaseAndRemove();
  EXPECT_FALSE(exists(path));

  // Now the child is the holder. Its actions run in order, so the ".taken" file appears only after
  // its lock attempt, and the sleep keeps the process alive until `run` is cancelled.
  const Context run = Context::background().withCancel();
  auto child = std::async(std::launch::async, [&] {
    return runProcess(run, childProcess({"lock:" + path, "touch:" + path + ".taken", "sleep"}));
  });
  ASSERT_TRUE(testing::eventually([&] { return exists(path + ".taken"); }));
  auto whileHeld = tryLockFile(path);
  ASSERT_TRUE(whileHeld);
  EXPECT_FALSE(*whileHeld);
  run.cancel();
  // Getting the result waits for runProcess to return, so the child is dead before the next
  // attempt. "locked" confirms that it really was the holder.
  EXPECT_EQ(child.get().output, "locked");
  auto afterDeath = tryLockFile(path);
  ASSERT_TRUE(afterDeath);
  EXPECT_TRUE(*afterDeath);
}

// lockFile waits while another holder has the lock, another process included, and takes it once
// it goes; it gives up at its bound or when its context ends, never at once.
TEST(FileLock, LockFileWaitsForTheHolderWithinItsBound) {
  testing::TempDir tmp;
  const std::string path = tmp / "x.lock";
  {
    auto held = tryLockFile(path);
    ASSERT_TRUE(held && *held);
    // The callback runs when an attempt finds the lock held. It drops the first holder's lock
    // there, so the next attempt succeeds and the count stays at 1; a lock taken without waiting
    // would leave it at 0.
    int attempts = 0;
    auto taken = lockFile(Context::background(), path, std::chrono::minutes(2), [&] {
      ++attempts;
      held->reset();
    });
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(isOwnerOnly(path));

    // `taken` holds the lock from here to the end of the block, so this wait can end only at its
    // bound. The lower limit on the elapsed time shows that it did not give up at the first
    // refusal.
    const auto start = Clock::now();
    auto timedOut = lockFile(Context::background(), path, std::chrono::milliseconds(30));
    ASSERT_FALSE(timedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(timedOut.error().message(),
              "lock " + path + ": still held by another holder after 30ms");

    // The context is cancelled from inside the wait, after an attempt has failed. The bound of two
    // minutes is far off, so the error must come from the context, and its text says so.
    const Context ending = Context::background().withCancel();
    auto cancelled = lockFile(ending, path, std::chrono::minutes(2), [&] { ending.cancel(); });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "lock " + path + ": context canceled");
  }

  const Context run = Context::background().withCancel();
  auto child = std::async(std::launch::async, [&] {
    return runProcess(run, childProcess({"lock:" + path, "touch:" + path + ".taken", "sleep"}));
  });
  ASSERT_TRUE(testing::eventually([&] { return exists(path + ".taken"); }));
  // The callback may run several times while the child is dying, so only its first call cancels.
  // The flag also proves afterwards that lockFile met a held lock and did not simply arrive after
  // the child's end.
  bool ended = false;
  auto afterChild = lockFile(Context::background(), path, std::chrono::minutes(2), [&] {
    if (!ended) run.cancel();
    ended = true;
  });
  EXPECT_EQ(child.get().output, "locked");
  ASSERT_TRUE(afterChild) << afterChild.error().message();
  EXPECT_TRUE(ended);
}

TEST(Process, WaitForExitByProcessId) {
  const Context run = Context::background().withCancel();
  // Carries the process id out of onStarted, which is called while runProcess is still busy on the
  // other thread. The group of the started tree serves as the id of its leader, the child itself.
  std::promise<std::uint32_t> started;
  ProcessSpec spec = childProcess({"sleep"});
  spec.onStarted = [&](const ProcessTree& t) {
    started.set_value(static_cast<std::uint32_t>(t.group));
  };
  auto child = std::async(std::launch::async, [&] { return runProcess(run, spec); });
  auto pidFuture = started.get_future();
  ASSERT_EQ(pidFuture.wait_for(testing::kChildSafetyLimit), std::future_status::ready);
  const std::uint32_t pid = pidFuture.get();

  // Running out of time is not an error: the call succeeds with false, meaning "still running".
  // Only a true value says that the process has ended.
  auto ended = waitForExit(Context::background().withTimeout(100ms), pid);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_FALSE(*ended);
  // A context that ended before the call gives the same answer as one that ends during it: success
  // with false.
  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  ended = waitForExit(cancelled, pid);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_FALSE(*ended);

  // Started before the cancel below, so that the child's end can release a wait already in
  // progress. The timeout only keeps a failing test from hanging.
  auto waiting = std::async(std::launch::async, [&] {
    return waitForExit(Context::background().withTimeout(testing::kChildSafetyLimit), pid);
  });
  run.cancel();
  EXPECT_TRUE(child.get().killed);
  ended = waiting.get();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended);
  // runProcess has returned by now, so the id no longer belongs to the child. The answer must
  // still be true and not an error about an unknown process.
  ended = waitForExit(Context::background().withTimeout(testing::kChildSafetyLimit), pid);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended);
}

TEST(Process, ReportsExitStatus) {
  // 143 is how a shell reports a command ended by SIGTERM: still an exit.
  for (std::uint32_t status : {0u, 3u, 143u, 255u}) {
    SCOPED_TRACE(status);
    auto r = runProcess(Context::background(), childProcess({"exit:" + std::to_string(status)}));
    ASSERT_TRUE(r.started) << r.startError;
    ASSERT_TRUE(r.exitStatus.has_value());
    EXPECT_EQ(*r.exitStatus, status);
    // exitCode() is signed and wider than the status because it also has to express "no exit
    // status" as -1, as StartFailures checks. Hence 255 must arrive as 255 and not as a negative
    // number.
    EXPECT_EQ(r.exitCode(), static_cast<std::int64_t>(status));
    EXPECT_EQ(r.success(), status == 0);
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.killed);
  }
}

// With combined output the two streams share one text in the order of writing, a to e. Kept apart,
// the same run gives "a\nc\ne" and "b\nd\n". The last piece has no line feed, which shows that
// none is added.
TEST(Process, CapturesCombinedOrSeparateOutput) {
  struct Case {
    bool combine;
    std::string output, errorOutput;
  } cases[] = {{true, "a\nb\nc\nd\ne", ""}, {false, "a\nc\ne", "b\nd\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combine);
    auto spec = childProcess({"out:a\n", "err:b\n", "out:c\n", "err:d\n", "out:e", "exit:6"});
    spec.combineOutput = c.combine;
    auto r = runProcess(Context::background(), spec);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode(), 6);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errorOutput, c.errorOutput);
    EXPECT_FALSE(r.truncated);
  }
}

// The child ends each argument it prints with a NUL, which no argument can contain, so the
// boundaries are visible: "a b" as one argument gives one NUL, split in two it gives two. An empty
// argument still leaves its NUL.
TEST(Process, ArgumentsReachTheProgramLiterally) {
  std::vector<std::string> actions = {"args"};
  std::string want;
  for (const auto& a : testing::trickyArguments()) {
    actions.push_back(a);
    // Built with a count because the literal "\0" would be read as an empty C string and add
    // nothing.
    want += a + std::string(1, '\0');
  }
  auto r = runProcess(Context::background(), childProcess(actions));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.output, want);
}

TEST(Process, InheritsOrReplacesTheEnvironment) {
  const std::string value = "inherited \xC3\xBC";
  testing::ScopedEnv env;
  // The value has a character outside ASCII, so the test also covers its encoding on the way into
  // the child.
  env.set("VORNA_PROCESS_TEST_X", value);
  auto inherited = runProcess(Context::background(),
                              childProcess({"env:VORNA_PROCESS_TEST_X", "out:|", "env:PATH"}));
  ASSERT_TRUE(inherited.started) << inherited.startError;
  EXPECT_EQ(inherited.output, value + "|" + getEnv("PATH"));

  // One entry replaced.
  auto entries = environment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "VORNA_PROCESS_TEST_X=" + value),
            entries.end());
  // setEnvEntry overwrites the entry found above and leaves the others, so the child still gets
  // everything else it needs to start.
  setEnvEntry(entries, "VORNA_PROCESS_TEST_X", "replaced");
  auto spec = childProcess({"env:VORNA_PROCESS_TEST_X"});
  spec.env = entries;
  EXPECT_EQ(runProcess(Context::background(), spec).output, "replaced");

  // Given as a whole: nothing else is there.
  spec = childProcess({"env:VORNA_GIVEN", "out:|", "env:VORNA_PROCESS_TEST_X", "out:|", "env:HOME",
                       "out:|", "env:Z"});
  // Setting env replaces the whole environment. The test's own variable and HOME must therefore
  // read as "<unset>", although this process has the first one set.
  spec.env = testing::startableEnvironment();
  // Z goes in before VORNA_GIVEN, so the list is not in order of names, and both must still reach
  // the child.
  spec.env->push_back("Z=last \xE6\x97\xA5");
  spec.env->push_back("VORNA_GIVEN=given value");
  auto given = runProcess(Context::background(), spec);
  ASSERT_TRUE(given.started) << given.startError;
  EXPECT_EQ(given.output, "given value|<unset>|<unset>|last \xE6\x97\xA5");
}

TEST(Process, RunsInTheGivenDirectory) {
  testing::TempDir tmp;
  auto spec = childProcess({"cwd"});
  spec.dir = tmp.path();
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError;
  // Asks whether both paths lead to the same directory instead of comparing text, since the system
  // may report the directory by another spelling, for example with symbolic links resolved.
  EXPECT_TRUE(std::filesystem::equivalent(fsPath(r.output), fsPath(tmp.path()))) << r.output;

  // A program with a directory part is taken from the working directory.
  std::filesystem::create_directories(fsPath(tmp / "sub"));
  const std::string tool = testing::programFileName("tool");
  ASSERT_EQ(testing::writeChildProgram(tmp / joinPath("sub", tool), {"out:tool ran"}), "");
  // The tool exists only below the temporary directory, so the relative path can be resolved only
  // against rel.dir, not against the directory of the test process.
  ProcessSpec rel;
  rel.program = joinPath("sub", tool);
  rel.dir = tmp.path();
  auto t = runProcess(Context::background(), rel);
  ASSERT_TRUE(t.started) << t.startError;
  EXPECT_EQ(t.output, "tool ran");
}

TEST(Process, BareNameIsFoundOnPath) {
  testing::TempDir tmp;
  ASSERT_EQ(testing::writeChildProgram(tmp / testing::programFileName("vorna-path-tool"),
                                       {"out:found", "exit:7"}),
            "");
  testing::ScopedEnv env;
  // The new directory goes in front and the old PATH stays behind it. The spec then asks for the
  // bare name, while programFileName gave the file the name it needs on this system.
  env.set("PATH", tmp.path() + testing::pathListSeparator() + getEnv("PATH"));
  ProcessSpec spec;
  spec.program = "vorna-path-tool";
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 7);
  EXPECT_EQ(r.output, "found");
}

TEST(Process, OutputCanGoToOurStandardError) {
  testing::TempDir tmp;
  const std::string file = tmp / "stderr.txt";
  {
    // The redirection lasts only for this block, and the file is read after it has ended. Nothing
    // is captured in this mode, so both output fields stay empty and the file has the two streams
    // in the order of writing.
    testing::StderrToFile redirect(file);
    ASSERT_TRUE(redirect.ok());
    auto spec = childProcess({"out:out\n", "err:err\n", "exit:4"});
    spec.outputToStderr = true;
    auto r = runProcess(Context::background(), spec);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode(), 4);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errorOutput, "");
  }
  EXPECT_EQ(testing::readText(file), "out\nerr\n");
}

// The child must see the end of input at once. Had it inherited the test's own input, it could
// wait there for a terminal.
TEST(Process, StandardInputIsNull) {
  auto r = runProcess(Context::background(), childProcess({"stdin"}));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "eof");
}

TEST(Process, StartFailures) {
  testing::TempDir tmp;
  testing::writeText(tmp / "plain.txt", "not a program\n");
  const std::string& self = testing::testProgram();
  const bool posix = hostOS() != "windows";
  struct Case {
    std::string program, dir;
    std::string named;   // what the error names
    std::string reason;  // why, as POSIX says it; the Windows texts are the system's own
  } cases[] = {
      {"vorna-no-such-program-7f3a", "", "vorna-no-such-program-7f3a", "executable file not found"},
      {tmp / "missing", "", "missing", "no such file"},
      {tmp / "plain.txt", "", "plain.txt", "permission denied"},
      {self, tmp / "missing-dir", "chdir", "no such file"},
      {self, tmp / "plain.txt", "chdir", "not a directory"},
  };
  // The last two cases use a program that can run, so their failure must come from the directory,
  // and the error names "chdir" instead of the program. Every failed start leaves the exit status
  // empty and exitCode() at -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.dir);
    ProcessSpec spec;
    spec.program = c.program;
    spec.dir = c.dir;
    auto r = runProcess(Context::background(), spec);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.exitStatus.has_value());
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.exitCode(), -1);
    EXPECT_EQ(r.output, "");
    const std::string err = lower(r.startError);
    EXPECT_NE(err.find(lower(c.named)), std::string::npos) << r.startError;
    if (posix) {
      EXPECT_NE(err.find(c.reason), std::string::npos) << r.startError;
    }
  }
}

TEST(Process, EndedContextStartsNothing) {
  ChildSignal ran;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = runProcess(ctx, childProcess({ran.action()}));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.startError, "context canceled");
  // The child would have set this signal as its only action, so an unset signal shows that no
  // process ran, beyond what the result claims.
  EXPECT_FALSE(ran.wait(0ms));
}

// The kill ends every process of the tree: the grandchild, which the program started and which
// no longer has anything to do with the program's pipes, too.
TEST(Process, CancellationEndsTheWholeTree) {
  ChildSignal running;
  auto ctx = Context::background().withCancel();
  // Cancels only once the child has signalled. The signal follows the spawn action, so the
  // grandchild already exists by then and the kill has a whole tree to end.
  std::jthread canceller([&] {
    running.wait();
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = runProcess(ctx, childProcess({"spawn", "sleep", ";", running.action(), "sleep"}));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(r.killed);
  // How a kill shows in the result differs between systems, so the expected values come from
  // killedStatus().
  EXPECT_EQ(r.signaled, killedStatus().signaled);
  EXPECT_EQ(r.exitStatus, killedStatus().exitStatus);
  EXPECT_EQ(r.exitCode(), killedStatus().exitCode());
  EXPECT_LT(took, 30s);
  // The child's output is the id of the grandchild. strtoll gives 0 when there is no number, and
  // the check below stops the test before it waits for a process that was never named.
  const auto grandchild = std::strtoll(r.output.c_str(), nullptr, 10);
  ASSERT_GT(grandchild, 0) << r.output;
  EXPECT_TRUE(testing::waitGone(grandchild));
}

TEST(Process, DeadlineKillsAndKeepsOutputSoFar) {
  struct Run {
    ProcessResult result;
    // Kept with the result so that the caller can still ask whether the deadline ended the run.
    Context ctx = Context::background();
    Clock::duration took{};
  };
  // Runs the actions, then sets the signal and goes on with `then`, under a deadline.
  const auto pastDeadline = [](std::vector<std::string> actions, std::string then,
                               std::size_t maxOutputBytes) {
    return testing::runPastLimit([&](std::chrono::milliseconds limit, const ChildSignal& ready) {
      auto spec = childProcess(actions);
      // The signal comes after the actions under test and before the endless one. Once it is set,
      // the output expected below had been written before the limit struck.
      spec.args.push_back(ready.action());
      spec.args.push_back(then);
      spec.maxOutputBytes = maxOutputBytes;
      Run run;
      run.ctx = Context::background().withTimeout(limit);
      auto start = Clock::now();
      run.result = runProcess(run.ctx, spec);
      run.took = Clock::now() - start;
      return run;
    });
  };

  const auto sleeper = pastDeadline({"out:before\n"}, "sleep", 0);
  const auto& r = sleeper.result.result;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(sleeper.result.ctx.deadlineExceeded());
  EXPECT_EQ(r.exitCode(), killedStatus().exitCode());
  EXPECT_EQ(r.output, "before\n");
  // The lower bound shows that the child was not killed early. The upper one leaves generous room
  // for slow machines and still catches a run that waits for the sleeper.
  EXPECT_GE(sleeper.result.took, sleeper.limit);
  EXPECT_LT(sleeper.result.took, sleeper.limit + 30s);

  // A program that never stops writing still ends at the deadline.
  const auto flood = pastDeadline({"out:y\ny\ny\n"}, "flood", 4);
  const auto& y = flood.result.result;
  ASSERT_TRUE(y.started) << y.startError;
  EXPECT_TRUE(y.killed);
  EXPECT_EQ(y.output, "y\ny\n");
  EXPECT_TRUE(y.truncated);
  EXPECT_LT(flood.result.took, flood.limit + 30s);
}

// The child exits at once, but the grandchild keeps the output pipe open, so its end never comes
// by itself. drainWait bounds the wait for it to 200ms. The leftover grandchild is ended too, yet
// the run counts as a normal exit with `killed` false.
TEST(Process, DescendantHoldingThePipeDoesNotHoldTheRun) {
  auto spec = childProcess({"spawn-holding", "sleep", ";", "exit:0"});
  spec.drainWait = 200ms;
  auto start = Clock::now();
  auto r = runProcess(Context::background(), spec);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_FALSE(r.killed);
  EXPECT_LT(took, 30s);
  const auto grandchild = std::strtoll(r.output.c_str(), nullptr, 10);
  ASSERT_GT(grandchild, 0) << r.output;
  EXPECT_TRUE(testing::waitGone(grandchild));
}

TEST(Process, KeepsTheLastBytesOfLargeOutput) {
  // Far more than a pipe holds, so the reader must keep draining while the child writes.
  const std::string xs(300000, 'x');
  struct Case {
    bool combine;
    std::size_t limit;
    std::string output, errorOutput;
    bool truncated;
  } cases[] = {
      {true, 10, "6789abcEND", "", true},
      {false, 10, "xxxxxxxEND", "3456789abc", true},
      {true, 0, xs + "0123456789abcEND", "", false},
      {false, 0, xs + "END", "0123456789abc", false},
  };
  // The limit applies to each stream. Combined, the text ends in 13 + 3 known characters, and its
  // last 10 are "6789abc" and "END". Separately, standard output keeps seven x and "END", and the
  // 13 characters of standard error lose their first three. A limit of 0 keeps everything.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "combine " << c.combine << ", limit " << c.limit);
    auto spec = childProcess({"big:300000", "err:0123456789abc", "out:END"});
    spec.combineOutput = c.combine;
    spec.maxOutputBytes = c.limit;
    auto r = runProcess(Context::background(), spec);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.output.size(), c.output.size());
    // Compared as a bool so that a failure prints only the last 20 bytes and not 300000. The min
    // keeps the start of substr within a shorter output.
    EXPECT_TRUE(r.output == c.output)
        << r.output.substr(r.output.size() - std::min<std::size_t>(r.output.size(), 20));
    EXPECT_EQ(r.errorOutput, c.errorOutput);
    EXPECT_EQ(r.truncated, c.truncated);
  }
}

// Many runs at once, each with its own pipes and process tree.
TEST(Process, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 5;
  // Sized before any thread starts and never resized, and each thread appends only to its own
  // element, so no lock is needed. The inner block joins all threads before the results are read.
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &seen] {
        for (int i = 0; i < kRuns; ++i) {
          // The tag and the exit code both depend on the run, so a mix-up shows in either: thread
          // 2, run 3 must give "2-3/3".
          std::string tag = std::to_string(t) + "-" + std::to_string(i);
          auto r = runProcess(Context::background(),
                              childProcess({"out:" + tag, "exit:" + std::to_string(i)}));
          seen[t].push_back(r.output + "/" + std::to_string(r.exitCode()));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kRuns));
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(seen[t][i], std::to_string(t) + "-" + std::to_string(i) + "/" + std::to_string(i));
    }
  }
}

// A tree left by an earlier run is ended only while its leader is the very process that was
// started: another start time or another boot means the id now belongs to someone else.
TEST(LeftoverTree, EndedOnlyWhenTheLeaderIsTheSameProcess) {
  std::promise<ProcessTree> started;
  auto tree = started.get_future();
  // Declared before the thread that writes it, so it outlives that thread even when an assertion
  // leaves the test early. It may be read only after the join.
  ProcessResult res;
  ProcessSpec spec = childProcess({"sleep"});
  spec.onStarted = [&](const ProcessTree& t) { started.set_value(t); };
  std::jthread run([&] { res = runProcess(Context::background(), spec); });
  ASSERT_EQ(tree.wait_for(30s), std::future_status::ready);
  const ProcessTree t = tree.get();
  // The checks make sure that the record is complete; otherwise the altered copies below could be
  // refused for a missing value instead of the altered one.
  ASSERT_GT(t.group, 1);
  ASSERT_NE(t.leaderStart, 0u);
  ASSERT_FALSE(t.boot.empty());

  // Each copy differs from the true record in one field, so each refusal can be put down to that
  // field. One step in either direction is enough, as the start time must match exactly.
  ProcessTree later = t, earlier = t, otherBoot = t, unknown = t, wider = t;
  later.leaderStart += 1;
  earlier.leaderStart -= 1;
  otherBoot.boot = "00000000-0000-0000-0000-000000000000";
  unknown.leaderStart = 0;
  // A record torn or altered into a group beyond any process id names no process, even where its
  // low bits are the leader's.
  wider.group += std::int64_t{1} << 32;
  // For `wider`, a group of 4321 would become 4294971617, which cut to 32 bits is 4321 again. It
  // must be refused before any such narrowing. The empty record stands for nothing having been
  // stored.
  for (const auto& wrong : {later, earlier, otherBoot, unknown, wider, ProcessTree{}}) {
    EXPECT_FALSE(endLeftoverTree(wrong));
  }
  EXPECT_TRUE(testing::isRunning(t.group)) << "a mismatch must not touch the process";

  EXPECT_TRUE(endLeftoverTree(t));
  run.join();
  // The tree was ended from outside the run, whose own context never ended. So `killed` stays
  // false and the status is that of a terminated process.
  EXPECT_FALSE(res.killed);
  EXPECT_EQ(res.signaled, testing::terminatedStatus().signaled);
  EXPECT_EQ(res.exitStatus, testing::terminatedStatus().exitStatus);
  EXPECT_FALSE(endLeftoverTree(t)) << "nothing is left to end";
}

}  // namespace
}  // namespace vorna::platform
