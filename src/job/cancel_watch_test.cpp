#include "job/cancel_watch.h"

#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;
using devmw::Answer;

class CancelWatchTest : public testing::AgentTest {};

TEST_F(CancelWatchTest, OnlyTheExactCancelledStatusCounts) {
  struct Case {
    Answer answer;
    bool want;
  } cases[] = {
      {{200, R"({"status":"cancelled"})"}, true},
      {{200, R"({"status":"Cancelled"})"}, false},
      {{200, R"({"status":"canceled"})"}, false},
      {{200, R"({"status":5})"}, false},
      {{200, "cancelled"}, false},
      {{404, R"({"status":"cancelled"})"}, false},
      {{500, ""}, false},
  };
  for (const auto& c : cases) {
    mw.script("GET", ".*/status", c.answer);
    EXPECT_EQ(executionCancelled(client, ctx, "e1"), c.want) << c.answer.body;
  }
  mw.stop();
  EXPECT_FALSE(executionCancelled(client, ctx, "e1"));
}

TEST_F(CancelWatchTest, CancellationSetsTheFlagThenEndsTheRunContext) {
  mw.script("GET", ".*/executions/e2/status", Answer{200, R"({"status":"cancelled"})"});
  CancelWatch watch(client, ctx, "e2");
  EXPECT_FALSE(base::sleepFor(watch.runContext(), 60s));
  EXPECT_TRUE(watch.cancelled());
  EXPECT_FALSE(ctx.done());
}

TEST_F(CancelWatchTest, ShortJobAsksOnceAndStopIsIdempotent) {
  mw.script("GET", ".*/status", Answer{200, R"({"status":"running"})"});
  CancelWatch watch(client, ctx, "e3");
  ASSERT_TRUE(mw.waitForRequests([](const auto& r) { return !r.empty(); }, 30s));
  watch.stop();
  watch.stop();
  EXPECT_TRUE(watch.runContext().done());
  EXPECT_FALSE(watch.cancelled());
  EXPECT_EQ(mw.requestsMatching("GET", ".*/status").size(), 1u);
}

// The watch asks again after each interval, through the client's time seam, and a status it
// cannot read never counts as cancelled.
TEST_F(CancelWatchTest, UnreachableStatusNeverCancels) {
  mw.script("GET", ".*/status", Answer{404, "{}"}, -1);
  auto waits = std::make_shared<testing::RecordingSleeper>();
  client.watchSleeper = waits;
  base::Context job = ctx.withCancel();
  waits->stopAfter(3, [job] { job.cancel(); });
  {
    CancelWatch watch(client, job, "e4");
    ASSERT_TRUE(mw.waitForRequests([](const auto& r) { return r.size() >= 3; }, 30s));
    EXPECT_FALSE(watch.cancelled());
  }
  EXPECT_EQ(waits->waits(), (std::vector<base::Duration>(3, kCancelPollInterval)));
  EXPECT_EQ(mw.requestsMatching("GET", ".*/executions/e4/status").size(), 3u);
}

}  // namespace
}  // namespace vorna::agent
