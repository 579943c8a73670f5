#include "job/orchestrator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/cycle.h"
#include "platform/fs.h"
#include "support/agent_fixture.h"
#include "support/child_program.h"
#include "support/files.h"

namespace vorna::agent {
namespace {

class OrchestratorJobTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    std::filesystem::create_directories(platform::fsPath(tmp / "bin"));
    // Fails a phase when a file fail-<phase> is in the working directory.
    ASSERT_EQ(
        testing::writeChildProgram(tmp / testing::programFileName("bin/fix"),
                                   {R"(line:{"type":"check","name":"$2","result":{"ok":true}})",
                                    "when-file:fail-$2", "exit:4", "exit:0"}),
        "");
  }
};

// The entrypoint wins over steps the job also lists; the phases, their events and the status make
// the result, whose keys are sorted and whose evidence and events are always there.
TEST_F(OrchestratorJobTest, PhasesAndEventsMakeTheResult) {
  base::Json job = {{"planTitle", "Fix"},
                    {"runtime", {{"entrypoint", "bin/fix"}}},
                    {"steps", {testing::childLine({"touch:" + (tmp / "plain-ran")})}}};
  auto r = runJob(job);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"events", "evidence", "executionId", "status", "steps"}));
  EXPECT_EQ(r["status"], "remediated");
  EXPECT_EQ(r["evidence"], base::Json::object());
  ASSERT_EQ(r["steps"].size(), 4u);
  EXPECT_EQ(r["steps"][2]["id"], "remediate");
  EXPECT_EQ(r["steps"][2]["timedOut"], false);
  ASSERT_EQ(r["events"].size(), 8u);
  EXPECT_EQ(r["events"][0], base::Json::parse(R"({"type":"phase_started","phase":"precheck"})"));
  EXPECT_EQ(r["events"][1],
            base::Json::parse(R"({"type":"check","name":"precheck","result":{"ok":true}})"));
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(tmp / "plain-ran")));
  EXPECT_NE(logText().find("Job: Fix (" + r["executionId"].get<std::string>() + ")\n"),
            std::string::npos);

  job["kind"] = "diagnostic";
  r = runJob(job);
  EXPECT_EQ(r["status"], "not_applicable");
  EXPECT_EQ(r["steps"].size(), 3u);

  // A failing phase ends the run; the result is still posted, with the phases that ran.
  testing::writeText(tmp / "fail-diagnose", "");
  job.erase("kind");
  r = runJob(job);
  EXPECT_EQ(r["status"], "failed");
  ASSERT_EQ(r["steps"].size(), 2u);
  EXPECT_EQ(r["steps"][1]["exitCode"], 4);
  EXPECT_EQ(r["events"].size(), 4u);
}

// A repository job ranks above an entrypoint.
TEST_F(OrchestratorJobTest, RepositoryFlagWinsOverTheEntrypoint) {
  auto r = runJob({{"planId", "plan-none"},
                   {"planVersion", "v1"},
                   {"repositoryCommit", "c0ffee1"},
                   {"planRepo", true},
                   {"runtime", {{"entrypoint", "bin/fix"}}}});
  EXPECT_EQ(r["steps"][0]["id"], "download");
}

}  // namespace
}  // namespace vorna::agent
