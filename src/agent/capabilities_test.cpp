#include "agent/capabilities.h"

#include <gtest/gtest.h>

#include "support/agent_fixture.h"
#include "support/files.h"

namespace vorna::agent {
namespace {

using devmw::Answer;

class CapabilitiesTest : public testing::AgentTest {};

JobResp withRequirements(const std::string& json) {
  auto job = decodeJob(R"({"executionId":"e","requirements":)" + json + "}");
  EXPECT_TRUE(job) << json;
  return job ? *job : JobResp{};
}

TEST_F(CapabilitiesTest, RequirementMessages) {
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

TEST_F(CapabilitiesTest, BrokenOverlaysAreLoggedEveryTimeAndIgnored) {
  client.CapsPath = tmp / "missing.json";
  auto caps = currentCapabilities(client);
  EXPECT_EQ(cap::toJson(caps), cap::toJson(snapshot));
  EXPECT_TRUE(logText().starts_with("caps overlay read: ")) << logText();

  testing::writeText(tmp / "array.json", "[1]");
  client.CapsPath = tmp / "array.json";
  currentCapabilities(client);
  currentCapabilities(client);
  auto logs = client.Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_TRUE(logs[1].starts_with("caps overlay json: json: ")) << logs[1];
  EXPECT_EQ(logs[1], logs[2]);

  testing::writeText(tmp / "null.json", "null");
  client.CapsPath = tmp / "null.json";
  EXPECT_EQ(cap::toJson(currentCapabilities(client)), cap::toJson(snapshot));
  EXPECT_EQ(client.Logs().size(), 3u);
}

TEST_F(CapabilitiesTest, ReportIsSilentAndNeedsCredentials) {
  mw.script("POST", ".*/capabilities", Answer{500, "{}"});
  postCapabilities(client, ctx);
  EXPECT_EQ(logText(), "");
  auto req = mw.requestsMatching("POST", ".*/capabilities");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header("Content-Type"), "application/json");
  EXPECT_EQ(req[0].body, base::encodeJson(cap::toJson(snapshot)));
  client.Token = "";
  postCapabilities(client, ctx);
  EXPECT_EQ(mw.requestsMatching("POST", ".*/capabilities").size(), 1u);
}

}  // namespace
}  // namespace vorna::agent
