#include "agent/loop.h"

#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;
using devmw::Answer;
using Waits = std::vector<base::Duration>;

class LoopTest : public testing::AgentTest {
 protected:
  // Runs the loop until it has waited n times.
  int runFor(std::size_t n, std::chrono::nanoseconds poll) {
    auto live = ctx.withCancel();
    sleeper->stopAfter(n, [live] { live.cancel(); });
    return runLoop(live, client, tmp.path(), false, poll, 0s);
  }
};

TEST_F(LoopTest, FailuresBackOffDoublingToSixtySeconds) {
  mw.stop();
  EXPECT_EQ(runFor(7, 5s), 0);
  EXPECT_EQ(sleeper->waits(), (Waits{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  // A refused connection names the URL, with the token masked.
  const std::string log = logText();
  EXPECT_NE(log.find("cycle error: Get \"" + mw.baseUrl() + "/agent/" + creds.id +
                     "/[REDACTED]/job?wait=20\": "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(creds.token), std::string::npos);
  EXPECT_EQ(client.Logs().front().find(creds.token), std::string::npos);
}

TEST_F(LoopTest, SuccessResetsTheBackOff) {
  mw.script("GET", ".*/job", Answer{500, "{}"}, 2);
  mw.script("GET", ".*/job", Answer{200, "{}"}, 1);
  mw.script("GET", ".*/job", Answer{500, "{}"}, -1);
  runFor(5, 5s);
  EXPECT_EQ(sleeper->waits(), (Waits{5s, 10s, 5s, 5s, 10s}));
}

// The back-off starts at the poll interval itself, however short; no floor is added to it.
TEST_F(LoopTest, ShortPollIntervalBacksOffFromTheInterval) {
  mw.script("GET", ".*/job", Answer{500, "{}"}, 4);
  mw.script("GET", ".*/job", Answer{200, "{}"}, 1);
  mw.script("GET", ".*/job", Answer{500, "{}"}, -1);
  runFor(7, 200ms);
  EXPECT_EQ(sleeper->waits(), (Waits{200ms, 400ms, 800ms, 1600ms, 200ms, 200ms, 400ms}));
}

TEST_F(LoopTest, LongPollIntervalAlternatesWithTheCap) {
  mw.stop();
  runFor(5, 100s);
  EXPECT_EQ(sleeper->waits(), (Waits{100s, 60s, 100s, 60s, 100s}));
}

TEST_F(LoopTest, ZeroPollIntervalNeverSpinsOnFailures) {
  mw.script("GET", ".*/job", Answer{200, "{}"}, 3);
  mw.script("GET", ".*/job", Answer{500, "{}"}, -1);
  runFor(3, 0s);
  // Three successes follow each other without a wait; failures wait the minimum.
  EXPECT_EQ(sleeper->waits(), (Waits{1s, 1s, 1s}));
  EXPECT_EQ(mw.requestsMatching("GET", ".*/job").size(), 6u);
}

TEST_F(LoopTest, DeletedEnrollmentEndsTheLoop) {
  client.Token = "revoked";
  EXPECT_EQ(runLoop(ctx, client, tmp.path(), false, 5s, 0s), 0);
  EXPECT_EQ(logText(), "job: this enrollment was deleted \u2014 re-enroll\n");
  EXPECT_EQ(mw.requestsMatching("GET", ".*/job").size(), 1u);
  EXPECT_TRUE(sleeper->waits().empty());
}

TEST_F(LoopTest, OneCycleModeReturnsZeroEvenOnFailure) {
  mw.stop();
  EXPECT_EQ(runLoop(ctx, client, tmp.path(), true, 5s, 30s), 0);
  EXPECT_TRUE(logText().starts_with("cycle error: "));
  EXPECT_TRUE(sleeper->waits().empty());
}

TEST_F(LoopTest, CancelledContextEndsBeforeTheFirstCycle) {
  auto done = ctx.withCancel();
  done.cancel();
  EXPECT_EQ(runLoop(done, client, tmp.path(), false, 5s, 0s), 0);
  EXPECT_TRUE(mw.requests().empty());
}

TEST_F(LoopTest, HeartbeatRunsBesideRealCycles) {
  client.sleeper = std::make_shared<base::Sleeper>();  // real, short waits
  std::string first = mw.enqueueJob(creds.id, {{"steps", {"echo one"}}});
  std::string second = mw.enqueueJob(creds.id, {{"steps", {"echo two"}}});
  auto live = ctx.withCancel();
  std::jthread loop([&] { runLoop(live, client, tmp.path(), false, 10ms, 20ms); });
  ASSERT_TRUE(mw.waitForRequests(
      [](const auto& reqs) {
        std::size_t results = 0, beats = 0;
        for (const auto& r : reqs) {
          results += r.target_path.ends_with("/result");
          beats += r.target_path.ends_with("/heartbeat");
        }
        return results >= 2 && beats >= 3;
      },
      60s));
  live.cancel();
  loop.join();
  auto beats = mw.heartbeats(creds.id);
  ASSERT_GE(beats.size(), 3u);
  EXPECT_EQ(beats[0]["status"], "idle");
  EXPECT_EQ(beats[0]["version"], "v0.2.0");
  EXPECT_EQ(mw.results().size(), 2u);
}

TEST(NextBackoff, FollowsTheOrderOfRules) {
  EXPECT_EQ(nextBackoff(1s, 5s), 5s);
  EXPECT_EQ(nextBackoff(5s, 5s), 10s);
  EXPECT_EQ(nextBackoff(40s, 5s), 60s);
  EXPECT_EQ(nextBackoff(60s, 5s), 60s);
  EXPECT_EQ(nextBackoff(100s, 100s), 60s);
  EXPECT_EQ(nextBackoff(0s, 0s), 0s);
}

}  // namespace
}  // namespace vorna::agent
