// What only POSIX has: entrypoints that are there but must not run because of their modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orchestrator/orchestrator.h"
#include "support/files.h"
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

}  // namespace
}  // namespace vorna::orchestrator
