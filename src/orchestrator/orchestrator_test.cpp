#include "orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::orchestrator {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::ChildSignal;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

// A working directory with an entrypoint in it: the child program, which appends each phase it
// is called for to the file `calls` before it acts out its script.
struct Fixture {
  testing::TempDir tmp;
  std::string calls = tmp / "calls";

  // Writes the entrypoint at rel (below the working directory, with the system's suffix for
  // programs) and returns its path.
  std::string entrypoint(const std::vector<std::string>& script, const std::string& rel = "fix") {
    const std::string path = tmp / testing::programFileName(rel);
    fs::create_directories(platform::fsPath(path).parent_path());
    std::vector<std::string> all = {"append:" + calls + "=$2"};
    all.insert(all.end(), script.begin(), script.end());
    EXPECT_EQ(testing::writeChildProgram(path, all), "");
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
    auto ep = f.entrypoint({R"(line:{"type":"step","name":"$1 $2"})"});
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
  auto ep = f.entrypoint({R"(line:{"type":"result","result":"remediated"})", "when:$2=diagnose",
                          "line:broken", "when:$2=diagnose", "exit:2", "exit:0"});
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
  f.entrypoint({"cwd"}, "bin/fix");
  // Also a program of that name on the search path, which must not be the one run.
  testing::ScopedEnv env;
  env.set("PATH", (f.tmp / "bin") + testing::pathListSeparator() + platform::getEnv("PATH"));
  for (std::string ep : {"bin/fix", "./bin/fix"}) {
    auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(),
                               {.budget = 30s, .diagnoseOnly = true});
    EXPECT_EQ(r.outcome.status, "not_applicable") << ep;
    ASSERT_EQ(r.outcome.steps.size(), 3u);
    EXPECT_TRUE(
        fs::equivalent(platform::fsPath(r.outcome.steps[0].Output), platform::fsPath(f.tmp.path())))
        << r.outcome.steps[0].Output;
  }
  auto bare = orchestrator::Run(Context::background(), "fix", f.tmp.path(),
                                {.budget = 30s, .diagnoseOnly = true});
  ASSERT_EQ(bare.outcome.steps.size(), 1u);
  EXPECT_EQ(bare.outcome.steps[0].ExitCode, -1);
}

// A missing file reads as a program that could not be started; files that are there but must
// not run are in orchestrator_posix_test.cpp.
TEST(OrchestratorRun, AMissingEntrypointFailsTheFirstPhase) {
  Fixture f;
  auto r = orchestrator::Run(Context::background(), f.tmp / "fix", f.tmp.path(), {.budget = 30s});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.outcome.status, "failed");
  EXPECT_EQ(events(r.outcome), Names{"phase_started precheck "});
  ASSERT_EQ(r.outcome.steps.size(), 1u);
  const auto& s = r.outcome.steps[0];
  EXPECT_EQ(s.ID, "precheck");
  EXPECT_EQ(s.ExitCode, -1);
  EXPECT_FALSE(s.TimedOut);
  EXPECT_EQ(s.Output, "");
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
  const auto run = testing::runPastLimit([](auto limit, const ChildSignal& ready) {
    Fixture f;
    auto ep = f.entrypoint({"line:waiting", ready.action(), "sleep"});
    return orchestrator::Run(Context::background(), ep, f.tmp.path(), {.budget = limit});
  });
  const auto& r = run.result;
  EXPECT_EQ(r.outcome.status, "failed");
  ASSERT_EQ(r.outcome.steps.size(), 1u);
  const auto& s = r.outcome.steps[0];
  EXPECT_TRUE(s.TimedOut);
  EXPECT_EQ(s.ExitCode, testing::killedStatus().exitCode());
  EXPECT_EQ(s.Output, "waiting\n");
  // The deadline counts from the start of the run, a little before the phase's own start.
  EXPECT_GE(s.DurationMs, (run.limit - 100ms) / 1ms);
  EXPECT_LT(s.DurationMs, (run.limit + 30s) / 1ms);
}

TEST(OrchestratorRun, NoBudgetLeftRunsNothing) {
  Fixture f;
  auto ep = f.entrypoint({});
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
  EXPECT_FALSE(fs::exists(platform::fsPath(f.calls)));
}

TEST(OrchestratorRun, CancellationKillsTheRunningPhaseWithoutATimeOut) {
  Fixture f;
  ChildSignal started;
  auto ep = f.entrypoint({"line:going", started.action(), "sleep"});
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    started.wait();
    ctx.cancel();
  });
  auto r = orchestrator::Run(ctx, ep, f.tmp.path(), {.budget = 120s});
  EXPECT_EQ(r.outcome.status, "failed");
  ASSERT_EQ(r.outcome.steps.size(), 1u);
  const auto& s = r.outcome.steps[0];
  EXPECT_FALSE(s.TimedOut);
  EXPECT_EQ(s.ExitCode, testing::killedStatus().exitCode());
  EXPECT_EQ(s.Output, "going\n");
  EXPECT_LT(s.DurationMs, 30000);
}

TEST(OrchestratorRun, FindsEventsOutsideTheKeptOutputAndHidesCredentials) {
  Fixture f;
  testing::ScopedEnv env;
  env.set("VORNA_AGENT_TOKEN", "secret-token");
  auto ep = f.entrypoint({R"(line:{"type":"early","phase":"$2"})", "big:5000",
                          "out:\ntoken=", "env:VORNA_AGENT_TOKEN", "out:\n"});
  auto r = orchestrator::Run(Context::background(), ep, f.tmp.path(),
                             {.budget = 30s, .diagnoseOnly = true});
  EXPECT_EQ(r.outcome.status, "not_applicable");
  ASSERT_EQ(r.outcome.steps.size(), 3u);
  const auto& s = r.outcome.steps[0];
  EXPECT_EQ(s.Output.size(), kMaxOutput);
  EXPECT_EQ(s.Output.find("early"), std::string::npos);
  EXPECT_TRUE(s.Output.ends_with("xx\ntoken=<unset>\n")) << s.Output.substr(s.Output.size() - 40);
  EXPECT_EQ(events(r.outcome),
            (Names{"phase_started precheck ", "early precheck ", "phase_started diagnose ",
                   "early diagnose ", "phase_started verify ", "early verify "}));
}

}  // namespace
}  // namespace vorna::orchestrator
