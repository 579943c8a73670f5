#include "orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::orchestrator {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

// A working directory with an entrypoint script in it; the script appends each phase it is
// called for to the file `calls`.
struct Fixture {
  testing::TempDir tmp;
  std::string calls = tmp / "calls";

  // Writes the entrypoint at rel (below the working directory) with body after the logging.
  std::string entrypoint(const std::string& body, const std::string& rel = "fix",
                         fs::perms mode = fs::perms::owner_all) {
    const std::string path = tmp / rel;
    fs::create_directories(fs::path(path).parent_path());
    testing::writeText(path, "#!/bin/sh\necho \"$2\" >> '" + calls + "'\n" + body + "\n");
    fs::permissions(path, mode);
    return path;
  }

  Names called() const {
    Names out;
    std::string all = testing::readText(calls);
    for (std::size_t at = 0; at < all.size();) {
      auto nl = all.find('\n', at);
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
};

Names stepIds(const Outcome& o) {
  Names ids;
  for (const auto& s : o.steps) ids.push_back(s.ID);
  return ids;
}

// Each event as "type phase name".
Names events(const Outcome& o) {
  Names out;
  for (const auto& e : o.events) out.push_back(e.Type + " " + e.Phase + " " + e.Name);
  return out;
}

TEST(OrchestratorRun, RunsEveryPhaseOfTheModeInOrder) {
  struct Case {
    bool diagnoseOnly;
    Names phases;
    std::string status;
  } cases[] = {
      {false, {"precheck", "diagnose", "remediate", "verify"}, "remediated"},
      {true, {"precheck", "diagnose", "verify"}, "not_applicable"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto ep = f.entrypoint(R"(echo "{\"type\":\"step\",\"name\":\"$1 $2\"}")");
    auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(),
                               {.budget = 30s, .diagnoseOnly = c.diagnoseOnly});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.outcome.status, c.status);
    EXPECT_EQ(stepIds(r.outcome), c.phases);
    EXPECT_EQ(f.called(), c.phases);
    Names want;
    for (const auto& p : c.phases) {
      want.push_back("phase_started " + p + " ");
      want.push_back("step  --phase " + p);
    }
    EXPECT_EQ(events(r.outcome), want);
    for (const auto& s : r.outcome.steps) {
      EXPECT_EQ(s.ExitCode, 0) << s.ID;
      EXPECT_FALSE(s.TimedOut) << s.ID;
      EXPECT_EQ(s.Output, "{\"type\":\"step\",\"name\":\"--phase " + s.ID + "\"}\n");
    }
    EXPECT_TRUE(r.outcome.evidence.is_object() && r.outcome.evidence.empty());
  }
}

TEST(OrchestratorRun, StopsAtTheFirstFailingPhaseWhateverTheEventsSay) {
  Fixture f;
  auto ep = f.entrypoint(R"(echo '{"type":"result","result":"remediated"}'
[ "$2" = diagnose ] && { echo broken; exit 2; }
exit 0)");
  auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(), {.budget = 30s});
  EXPECT_EQ(r.outcome.status, "failed");
  EXPECT_EQ(f.called(), (Names{"precheck", "diagnose"}));
  ASSERT_EQ(stepIds(r.outcome), (Names{"precheck", "diagnose"}));
  EXPECT_EQ(r.outcome.steps[1].ExitCode, 2);
  EXPECT_FALSE(r.outcome.steps[1].TimedOut);
  EXPECT_EQ(r.outcome.steps[1].Output, "{\"type\":\"result\",\"result\":\"remediated\"}\nbroken\n");
  EXPECT_EQ(events(r.outcome),
            (Names{"phase_started precheck ", "result  ", "phase_started diagnose ", "result  "}));
  ASSERT_TRUE(r.outcome.events[3].Result);
  EXPECT_EQ(*r.outcome.events[3].Result, "remediated");
}

TEST(OrchestratorRun, ARelativeEntrypointIsTakenFromTheWorkingDirectory) {
  Fixture f;
  f.entrypoint("pwd", "bin/fix");
  // Also a program of that name on the search path, which must not be the one run.
  testing::ScopedEnv env;
  env.set("PATH", (f.tmp / "bin") + ":" + platform::getEnv("PATH"));
  for (std::string ep : {"bin/fix", "./bin/fix"}) {
    auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(),
                               {.budget = 30s, .diagnoseOnly = true});
    EXPECT_EQ(r.outcome.status, "not_applicable") << ep;
    ASSERT_EQ(r.outcome.steps.size(), 3u);
    EXPECT_EQ(r.outcome.steps[0].Output, fs::canonical(f.tmp.path()).string() + "\n");
  }
  auto bare = orchestrator::Run(Context::background(), "fix", f.tmp.path(),
                                {.budget = 30s, .diagnoseOnly = true});
  ASSERT_EQ(bare.outcome.steps.size(), 1u);
  EXPECT_EQ(bare.outcome.steps[0].ExitCode, -1);
}

TEST(OrchestratorRun, AnEntrypointThatCannotRunFailsTheFirstPhase) {
  struct Case {
    std::string what;
    fs::perms mode;
    std::string wantOutput;  // a part of it; empty: the output is empty
  } cases[] = {
      {"missing", fs::perms::none, ""},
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
    Fixture f;
    std::string ep = f.tmp / "fix";
    if (c.mode != fs::perms::none) f.entrypoint(": > '" + (f.tmp / "ran") + "'", "fix", c.mode);
    auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(), {.budget = 30s});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.outcome.status, "failed") << c.what;
    EXPECT_EQ(events(r.outcome), Names{"phase_started precheck "}) << c.what;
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
    EXPECT_FALSE(fs::exists(f.calls)) << c.what;
    EXPECT_FALSE(fs::exists(f.tmp / "ran")) << c.what;
  }
}

TEST(OrchestratorRun, AnEmptyEntrypointIsAnError) {
  auto r = orchestrator::Run(Context::background(), "", "/", {.budget = 30s});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "orchestrator entrypoint required");
  EXPECT_EQ(r.outcome.status, "failed");
  EXPECT_TRUE(r.outcome.steps.empty());
  EXPECT_TRUE(r.outcome.events.empty());
}

TEST(OrchestratorRun, APhaseStillRunningAtTheDeadlineIsKilledAndTimesOut) {
  Fixture f;
  auto ep = f.entrypoint("echo waiting; exec sleep 5");
  auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(), {.budget = 1s});
  EXPECT_EQ(r.outcome.status, "failed");
  ASSERT_EQ(r.outcome.steps.size(), 1u);
  const auto& s = r.outcome.steps[0];
  EXPECT_TRUE(s.TimedOut);
  EXPECT_EQ(s.ExitCode, -1);  // killed by a signal: no exit status
  EXPECT_EQ(s.Output, "waiting\n");
  EXPECT_GE(s.DurationMs, 900);
  EXPECT_LT(s.DurationMs, 4500);
}

TEST(OrchestratorRun, NoBudgetLeftRunsNothing) {
  Fixture f;
  auto ep = f.entrypoint("");
  for (auto budget : {base::Duration::zero(), base::Duration(-1s)}) {
    auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(), {.budget = budget});
    EXPECT_EQ(r.outcome.status, "failed");
    EXPECT_TRUE(r.outcome.events.empty());
    ASSERT_EQ(r.outcome.steps.size(), 1u);
    const auto& s = r.outcome.steps[0];
    EXPECT_EQ(s.ID, "precheck");
    EXPECT_EQ(s.ExitCode, -1);
    EXPECT_EQ(s.Output, "timeout");
    EXPECT_EQ(s.DurationMs, 0);
    EXPECT_TRUE(s.TimedOut);
  }
  EXPECT_FALSE(fs::exists(f.calls));
}

TEST(OrchestratorRun, CancellationKillsTheRunningPhaseWithoutATimeOut) {
  Fixture f;
  const std::string started = f.tmp / "started";
  auto ep = f.entrypoint("echo going; : > '" + started + "'; exec sleep 60");
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    // Waits for the phase to have begun; the bound only keeps a broken run from hanging.
    auto until = Clock::now() + 30s;
    while (Clock::now() < until && !fs::exists(started)) std::this_thread::sleep_for(5ms);
    ctx.cancel();
  });
  auto r = orchestrator::Run(ctx, ep, f.tmp.path(), {.budget = 120s});
  EXPECT_EQ(r.outcome.status, "failed");
  ASSERT_EQ(r.outcome.steps.size(), 1u);
  const auto& s = r.outcome.steps[0];
  EXPECT_FALSE(s.TimedOut);
  EXPECT_EQ(s.ExitCode, -1);
  EXPECT_EQ(s.Output, "going\n");
  EXPECT_LT(s.DurationMs, 30000);
}

TEST(OrchestratorRun, FindsEventsOutsideTheKeptOutputAndHidesCredentials) {
  Fixture f;
  testing::ScopedEnv env;
  env.set("VORNA_AGENT_TOKEN", "secret-token");
  auto ep = f.entrypoint(R"(echo '{"type":"early","phase":"'$2'"}'
i=0; while [ $i -lt 200 ]; do echo "filler line $i ........................................"; i=$((i+1)); done
echo "token=${VORNA_AGENT_TOKEN-unset}")");
  auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(),
                             {.budget = 30s, .diagnoseOnly = true});
  EXPECT_EQ(r.outcome.status, "not_applicable");
  ASSERT_EQ(r.outcome.steps.size(), 3u);
  const auto& s = r.outcome.steps[0];
  EXPECT_EQ(s.Output.size(), kMaxOutput);
  EXPECT_EQ(s.Output.find("early"), std::string::npos);
  EXPECT_TRUE(s.Output.ends_with("token=unset\n")) << s.Output.substr(s.Output.size() - 40);
  EXPECT_EQ(events(r.outcome),
            (Names{"phase_started precheck ", "early precheck ", "phase_started diagnose ",
                   "early diagnose ", "phase_started verify ", "early verify "}));
}

}  // namespace
}  // namespace vorna::orchestrator
