#include "job/job.h"

#include <gtest/gtest.h>

#include "job/result.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;

TEST(JobTimeout, ProfileSecondsOrTwoMinutes) {
  JobResp job;
  EXPECT_EQ(jobTimeout(job), 120s);
  for (std::int64_t s : {0, -5}) {
    job.Profile = JobProfile{s};
    EXPECT_EQ(jobTimeout(job), 120s);
  }
  job.Profile = JobProfile{7};
  EXPECT_EQ(jobTimeout(job), 7s);
}

// Keys in order; "timedOut" only when true in the steps of plain and repository jobs, always in
// an orchestrator job's phases; "iteration" only when set.
TEST(StepJson, KeysInOrderWithTheirOptionalOnes) {
  using exec::StepResult;
  struct {
    StepResult step;
    TimedOutKey timedOut;
    std::string want;
  } cases[] = {
      {StepResult{.ID = "step-0", .Output = "hi\n", .DurationMs = 3}, TimedOutKey::whenTrue,
       R"({"id":"step-0","exitCode":0,"output":"hi\n","durationMs":3})"},
      {StepResult{.ID = "each", .ExitCode = 2, .TimedOut = true, .Iteration = 1},
       TimedOutKey::whenTrue,
       R"({"id":"each","exitCode":2,"output":"","durationMs":0,"timedOut":true,"iteration":1})"},
      {StepResult{.ID = "verify", .DurationMs = 3}, TimedOutKey::always,
       R"({"id":"verify","exitCode":0,"output":"","durationMs":3,"timedOut":false})"},
      {StepResult{.ID = "precheck", .ExitCode = -1, .Output = "timeout", .TimedOut = true},
       TimedOutKey::always,
       R"({"id":"precheck","exitCode":-1,"output":"timeout","durationMs":0,"timedOut":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::encodeJson(stepJson(c.step, c.timedOut)), c.want) << c.step.ID;
  }
}

}  // namespace
}  // namespace vorna::agent
