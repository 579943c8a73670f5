// What only POSIX has: a program in a directory other users can write, judged by its modes and
// owner.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "exec/exec.h"
#include "platform/process.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/temp_env.h"

namespace vorna::exec {
namespace {

using namespace std::chrono_literals;
using base::Context;

// "./check.sh" in a directory anyone can write runs only when the file is trusted; so it does in
// the agent's own directory: a file others may write could hold anything by the time it starts.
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
  auto ownOpen = run(own, "./open.sh");
  EXPECT_EQ(ownOpen.ExitCode, -1);
  EXPECT_EQ(ownOpen.Output, "not run: " + own + "/open.sh: writable by other users (mode 0757); " +
                                "fix: chmod go-w " + own + "/open.sh\n");
  auto refused = run(shared, "./open.sh");
  EXPECT_EQ(refused.ExitCode, -1);
  EXPECT_EQ(refused.Output, "not run: " + shared +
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

// Processes of the agent's own user read its environment as it started in /proc/<pid>/environ:
// the credentials are wiped there, the agent still reads them itself, and it is not dumpable, so
// such processes cannot read its memory either.
TEST(ProtectCredentials, GoneFromTheVisibleEnvironmentKeptForTheAgent) {
  if (!std::filesystem::exists("/proc/self/environ")) GTEST_SKIP() << "no /proc";
  auto spec = testing::childProcess({"protect-credentials", "proc-environ", "line:--",
                                     "env:VORNA_AGENT_SECRET", "line:", "dumpable"});
  spec.env = {"VORNA_AGENT_SECRET=s3cret-in-env", "VORNA_OTHER=kept", "PATH=/usr/bin:/bin"};
  spec.combineOutput = true;
  auto r = platform::runProcess(Context::background().withTimeout(60s), spec);
  ASSERT_EQ(r.exitCode(), 0) << r.output;
  const auto split = r.output.find("--\n");
  ASSERT_NE(split, std::string::npos) << r.output;
  const std::string visible = r.output.substr(0, split);
  EXPECT_EQ(visible.find("s3cret"), std::string::npos) << visible;
  EXPECT_NE(visible.find("VORNA_OTHER=kept\n"), std::string::npos) << visible;
  const std::string own = r.output.substr(split + 3);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(own, "s3cret-in-env\n1");  // dumpable, for the leak check
#else
  EXPECT_EQ(own, "s3cret-in-env\n0");
#endif
}

// A trusted file is not enough: every directory from the step's working directory down to it
// must be the agent's, or another user could swap the file between the check and the start.
TEST(ExecRun, RelativeProgramsAreCheckedAlongTheWholePath) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what, program;
    std::function<void(const std::string& dir)> shape;
    std::string wantOutput;  // empty: it runs; else a part of the refusal
    bool needsRoot = false;
  } cases[] = {
      {"the agent's own directories", "./bin/x", [](const std::string&) {}, ""},
      {"a directory below open to all", "./bin/x",
       [](const std::string& d) { fs::permissions(d + "/bin", fs::perms::all); },
       "/bin: writable by other users (mode 0777)"},
      {"the working directory open to all, not sticky", "bin/x",
       [](const std::string& d) { fs::permissions(d, fs::perms::all); },
       ": writable by other users (mode 0777)"},
      {"a link on the way", "./via/x",
       [](const std::string& d) { fs::create_directory_symlink(d + "/bin", d + "/via"); },
       "/via: is a symbolic link"},
      {"a directory of another user in a sticky one", "./bin/x",
       [](const std::string& d) {
         fs::permissions(d, fs::perms::all | fs::perms::sticky_bit);
         ASSERT_TRUE(testing::giveToOtherUser(d + "/bin"));
       },
       "/bin: owned by uid 65534", true},
      {"a directory of another user", "./bin/x",
       [](const std::string& d) { ASSERT_TRUE(testing::giveToOtherUser(d + "/bin")); },
       "/bin: owned by uid 65534", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !testing::canGiveAway()) continue;
    testing::TempDir tmp;
    const std::string dir = tmp / "w";
    fs::create_directories(dir + "/bin");
    testing::writeText(dir + "/bin/x", "#!/bin/sh\necho ran\n");
    testing::makeExecutable(dir + "/bin/x");
    c.shape(dir);
    auto r = exec::Run(Context::background(),
                       {.id = "s", .dir = dir, .program = c.program, .timeout = 30s});
    if (c.wantOutput.empty()) {
      EXPECT_EQ(r.Output, "ran\n");
      continue;
    }
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_TRUE(r.Output.starts_with("not run: " + dir)) << r.Output;
    EXPECT_NE(r.Output.find(c.wantOutput), std::string::npos) << r.Output;
  }
  // A missing program still reads as one that could not be started.
  testing::TempDir tmp;
  auto missing = exec::Run(Context::background(),
                           {.id = "s", .dir = tmp.path(), .program = "./bin/none", .timeout = 30s});
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_EQ(missing.Output, "");
  if (!testing::canGiveAway()) GTEST_SKIP() << "cases with another user's directories need root";
}

}  // namespace
}  // namespace vorna::exec
