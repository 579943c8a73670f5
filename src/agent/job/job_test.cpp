#include "agent/job/job.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorna::agent
