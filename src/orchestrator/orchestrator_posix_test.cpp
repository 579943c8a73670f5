// What only POSIX has: entrypoints that are there but must not run because of their modes, or
// the modes and owners of the directories on their way.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "orchestrator/orchestrator.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/temp_env.h"

namespace vorna::orchestrator {
namespace {

using namespace std::chrono_literals;
using base::Context;
namespace fs = std::filesystem;

TEST(OrchestratorRun, AnEntrypointThatCannotRunFailsTheFirstPhase) {
  struct Case {
    std::string what;
    fs::perms mode;
    std::string wantOutput;  // a part of it; empty: the output is empty
  } cases[] = {
      {"not executable", fs::perms::owner_read | fs::perms::owner_write, ""},
      // Anyone could have replaced such a file with a program of their own.
      {"writable by everyone", fs::perms::all, "writable by other users (mode 0777)"},
      {"writable by the group", fs::perms::owner_all | fs::perms::group_all,
       "writable by other users (mode 0770)"},
      {"writable by others, not executable",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write,
       "writable by other users (mode 0602)"},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const std::string ep = tmp / "fix";
    testing::writeText(ep, "#!/bin/sh\n: > '" + (tmp / "ran") + "'\n");
    fs::permissions(ep, c.mode);
    auto r = orchestrator::Run(Context::background(), ep, tmp.path(), {.budget = 30s});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.outcome.status, "failed") << c.what;
    ASSERT_EQ(r.outcome.events.size(), 1u) << c.what;
    EXPECT_EQ(r.outcome.events[0].Type + " " + r.outcome.events[0].Phase, "phase_started precheck");
    ASSERT_EQ(r.outcome.steps.size(), 1u) << c.what;
    const auto& s = r.outcome.steps[0];
    EXPECT_EQ(s.ID, "precheck");
    EXPECT_EQ(s.ExitCode, -1) << c.what;
    EXPECT_FALSE(s.TimedOut) << c.what;
    if (c.wantOutput.empty()) {
      EXPECT_EQ(s.Output, "") << c.what;
    } else {
      EXPECT_TRUE(s.Output.starts_with("not run: " + ep + ": ")) << c.what << ": " << s.Output;
      EXPECT_NE(s.Output.find(c.wantOutput), std::string::npos) << c.what << ": " << s.Output;
    }
    EXPECT_FALSE(fs::exists(tmp / "ran")) << c.what;
  }
}

// The file alone passing is not enough: a directory on its way that another user owns or may
// write lets them swap it between the check and the start.
TEST(OrchestratorRun, TheEntrypointIsCheckedFromTheWorkingDirectoryDown) {
  struct Case {
    std::string what, entrypoint;  // entrypoint: relative to the working directory w
    std::function<void(const std::string& w)> shape;
    std::string bad, why;  // the path at fault (below w) and a part of why; empty: it runs
    bool needsRoot = false;
  } cases[] = {
      {"the agent's own", "bin/fix", [](const std::string&) {}, "", ""},
      {"absolute, in the agent's own directory", "", [](const std::string&) {}, "", ""},
      {"bin open to all", "bin/fix",
       [](const std::string& w) { fs::permissions(w + "/bin", fs::perms::all); }, "/bin",
       "writable by other users (mode 0777)"},
      {"absolute, bin open to all", "",
       [](const std::string& w) { fs::permissions(w + "/bin", fs::perms::all); }, "/bin",
       "writable by other users (mode 0777)"},
      {"bin a link", "via/fix",
       [](const std::string& w) { fs::create_directory_symlink(w + "/bin", w + "/via"); }, "/via",
       "is a symbolic link"},
      // As in a shared /tmp working directory where another user made bin/ first.
      {"bin of another user in a sticky working directory", "bin/fix",
       [](const std::string& w) {
         fs::permissions(w, fs::perms::all | fs::perms::sticky_bit);
         ASSERT_TRUE(testing::giveToOtherUser(w + "/bin"));
       },
       "/bin", "owned by uid 65534", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !testing::canGiveAway()) continue;
    testing::TempDir tmp;
    const std::string w = tmp / "w";
    fs::create_directories(w + "/bin");
    testing::writeText(w + "/bin/fix", "#!/bin/sh\n: > '" + (tmp / "ran") + "'\n");
    testing::makeExecutable(w + "/bin/fix");
    c.shape(w);
    const std::string ep = c.entrypoint.empty() ? w + "/bin/fix" : c.entrypoint;
    auto r = orchestrator::Run(Context::background(), ep, w, {.budget = 30s, .diagnoseOnly = true});
    ASSERT_FALSE(r.err);
    if (c.bad.empty()) {
      EXPECT_EQ(r.outcome.status, "not_applicable");
      EXPECT_TRUE(fs::exists(tmp / "ran"));
      continue;
    }
    EXPECT_EQ(r.outcome.status, "failed");
    ASSERT_EQ(r.outcome.steps.size(), 1u);
    const auto& s = r.outcome.steps[0];
    EXPECT_EQ(s.ExitCode, -1);
    EXPECT_TRUE(s.Output.starts_with("not run: " + w + c.bad + ": ")) << s.Output;
    EXPECT_NE(s.Output.find(c.why), std::string::npos) << s.Output;
    EXPECT_FALSE(fs::exists(tmp / "ran"));
  }
  if (!testing::canGiveAway()) GTEST_SKIP() << "cases with another user's directories need root";
}

}  // namespace
}  // namespace vorna::orchestrator
