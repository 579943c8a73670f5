// What only POSIX shows: the descriptors a step's program gets.
#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

using CyclePosixTest = testing::AgentTest;

// A step finds none of the agent's connections to the middleware among its descriptors.
TEST_F(CyclePosixTest, StepsGetNoConnectionOfTheAgent) {
  auto r = runJob({{"steps", {"ls -l /proc/self/fd/"}}});
  const std::string out = r["steps"][0]["output"].get<std::string>();
  EXPECT_NE(out.find(" 1 -> pipe:"), std::string::npos) << out;
  EXPECT_EQ(out.find("socket:"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorna::agent
