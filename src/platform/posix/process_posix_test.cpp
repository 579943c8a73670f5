// What only the POSIX launcher has: signals, descriptors, and environment names compared
// exactly. The contract both systems share is in ../process_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "support/child_program.h"

namespace vorna::platform {
namespace {

using base::Context;
using testing::childProcess;

ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

TEST(PosixProcess, SignalledProcessHasNoExitStatus) {
  for (const char* sig : {"TERM", "KILL"}) {
    SCOPED_TRACE(sig);
    auto r = runProcess(Context::background(), childProcess({std::string("raise:") + sig}));
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_TRUE(r.signaled);
    EXPECT_FALSE(r.exitStatus.has_value());
    EXPECT_EQ(r.exitCode(), -1);
    EXPECT_FALSE(r.success());
    EXPECT_FALSE(r.killed);
  }
}

// A descriptor this process opened without close-on-exec (as a library may open a socket) does
// not reach the program; its standard streams do.
TEST(PosixProcess, OnlyTheStandardStreamsReachTheProgram) {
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

// Pipes of runs on other threads never reach a program, even when they were made between this
// run's fork and exec.
TEST(PosixProcess, ConcurrentRunsLeakNoDescriptors) {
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

TEST(PosixProcess, EnvEntriesCompareNamesExactly) {
  std::vector<std::string> env = {"A=1", "AB=2", "B=3", "A=4", "a=5"};
  setEnvEntry(env, "A", "x=y");
  setEnvEntry(env, "C", "");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x=y", "AB=2", "B=3", "a=5", "C="}));
  removeEnvEntries(env, "A");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "B=3", "a=5", "C="}));
}

}  // namespace
}  // namespace vorna::platform
