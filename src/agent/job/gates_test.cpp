#include "agent/job/gates.h"

#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

// The fixture's snapshot is the host: linux on amd64 with sh, tar, bash and python.
class GatesTest : public testing::AgentTest {};

JobResp withRequirements(const std::string& json) {
  auto job = decodeJob(R"({"executionId":"e","requirements":)" + json + "}");
  EXPECT_TRUE(job) << json;
  return job ? *job : JobResp{};
}

TEST_F(GatesTest, RequirementMessages) {
  struct Case {
    std::string requirements, want;  // want empty: passes
  } cases[] = {
      {"{}", ""},
      {R"({"os":["Linux","darwin"],"architecture":["AMD64"]})", ""},
      {R"({"os":["windows"]})", R"(os "linux" not in [windows])"},
      {R"({"os":["windows","darwin"]})", R"(os "linux" not in [windows darwin])"},
      {R"({"architecture":["arm64"]})", R"(arch "amd64" not in [arm64])"},
      {R"({"capabilities":["NETWORK","docker","gpu"]})", "missing capability docker"},
      {R"({"commands":["TAR"]})", ""},
      {R"({"commands":["sh","ls"]})", ""},  // ls is not reported but is on the search path
      {R"({"commands":["vorna-no-such-tool"]})", "missing command vorna-no-such-tool"},
      {R"({"python":{"version":""}})", ""},
      {R"({"python":{"version":"3.12"}})", ""},  // only presence counts
      {R"({"powershell":{"version":""}})", ""},
      {R"({"powershell":{"version":"7"}})", "missing powershell"},
  };
  for (const auto& c : cases) {
    auto err = checkRequirements(withRequirements(c.requirements), snapshot);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.requirements;
  }
  snapshot.Interpreters->at("python") = "";
  auto err = checkRequirements(withRequirements(R"({"python":{"version":"3"}})"), snapshot);
  EXPECT_EQ(err ? err->message() : "", "missing python");
  EXPECT_FALSE(checkRequirements(JobResp{}, snapshot));
}

}  // namespace
}  // namespace vorna::agent
