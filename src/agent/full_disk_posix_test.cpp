// A full (or unwritable) disk under the state directory, the configuration and the plan trees,
// made for real: every write names its file and the cause, the last good file stays whole, and
// the agent goes on and catches up once space returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "agent/enroll.h"
#include "devmw/pack.h"
#include "job/cycle.h"
#include "job/record.h"
#include "session/delivery.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/full_dir.h"

namespace vorna::agent {
namespace {

namespace fs = std::filesystem;
using devmw::Answer;

class FullDisk : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    client.StateDir = disk.path() + "/state";
    client.Once = true;  // polls answer at once when no job waits
    ASSERT_FALSE(prepareStateDir(client.StateDir));
  }
  std::string outbox() { return outboxDir(client.StateDir); }
  // The names in dir, sorted.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }

  testing::FullDir disk{tmp / "disk"};
};

// Neither the outbox nor the middleware takes the result: it waits in memory, the agent goes on
// taking jobs, and once space returns the results reach the outbox and then the middleware.
TEST_F(FullDisk, ResultsWaitInMemoryUntilSpaceReturns) {
  VORNA_SKIP_UNLESS_FULLABLE(disk);
  const std::string older = outbox() + "/older.json";
  const std::string olderText = R"({"executionId":"older","status":"remediated"})";
  testing::writeText(older, olderText);
  disk.fill();
  mw.script("POST", ".*/result", Answer{503, "{}"}, -1);

  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(mw.enqueueJob(creds.id, {{"steps", {"echo hi"}}}));
    auto err = Cycle(client, ctx, tmp.path());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "result: 503");
    const std::string file = outbox() + "/" + ids.back() + ".json";
    EXPECT_TRUE(logged("outbox write: ")) << logText();
    EXPECT_TRUE(logged(file + ": " + disk.cause() + "\n")) << logText();
    EXPECT_TRUE(logged("result held in memory until the outbox can be written: " + ids.back()));
  }
  EXPECT_EQ(client.outbox.held.size(), 2u);
  EXPECT_EQ(testing::readText(older), olderText);
  EXPECT_EQ(names(outbox()), std::vector<std::string>{"older.json"});

  disk.release();
  mw.clearScripts();
  EXPECT_FALSE(Cycle(client, ctx, tmp.path()));
  EXPECT_EQ(mw.executionStatus("older"), "remediated");
  for (const auto& id : ids) {
    EXPECT_EQ(mw.executionStatus(id), "succeeded") << id;
    EXPECT_TRUE(logged("result queued in outbox: " + outbox() + "/" + id + ".json"));
  }
  EXPECT_TRUE(client.outbox.held.empty());
  EXPECT_TRUE(names(outbox()).empty());
  EXPECT_TRUE(names(runningDir(client.StateDir)).empty());
}

// While the disk stays full, held results go out from memory; once enough of them wait, no new
// job is taken until they are saved or sent.
TEST_F(FullDisk, HeldResultsAreSentFromMemoryAndStopNewJobsWhenMany) {
  VORNA_SKIP_UNLESS_FULLABLE(disk);
  disk.fill();
  const std::string body = R"({"executionId":"e-held","status":"failed"})";
  client.outbox.held.assign(kMaxHeldResults, {.executionId = "e-held", .body = body});
  mw.script("POST", ".*/result", Answer{503, "{}"}, -1);
  mw.enqueueJob(creds.id, {{"steps", {"echo never"}}});

  auto err = Cycle(client, ctx, tmp.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "16 results wait in memory for the outbox; no new job until they are "
            "saved or sent");
  EXPECT_TRUE(mw.requestsMatching("GET", ".*/job").empty());
  EXPECT_EQ(mw.requestsMatching("POST", ".*/result").size(), kMaxHeldResults);

  mw.clearScripts();
  client.outbox.held.resize(2);
  EXPECT_FALSE(Cycle(client, ctx, tmp.path()));
  EXPECT_TRUE(client.outbox.held.empty());
  EXPECT_TRUE(logged("result posted: e-held"));
  EXPECT_EQ(mw.requestsMatching("GET", ".*/job").size(), 1u);
}

// A signed job whose id cannot be written to the replay file does not run: accepted without its
// id on disk, it could run again. Once space returns the same job runs.
TEST_F(FullDisk, SignedJobIsRefusedWhenTheReplayFileCannotBeWritten) {
  VORNA_SKIP_UNLESS_FULLABLE(disk);
  auto signedJob = [] {
    return base::Json{{"planId", "plan-1"},
                      {"planVersion", "v3"},
                      {"repositoryCommit", "abc123"},
                      {"steps", {"echo hi"}}};
  };
  mw.enqueueJob(creds.id, signedJob());
  ASSERT_FALSE(Cycle(client, ctx, tmp.path()));
  ASSERT_EQ(mw.results().back()["steps"][0]["output"], "hi\n");
  const std::string replayFile = client.StateDir + "/replay.json";
  const std::string before = testing::readText(replayFile);

  disk.fill();
  const std::string id = mw.enqueueJob(creds.id, signedJob());
  Cycle(client, ctx, tmp.path());
  auto refused = mw.results().back();
  EXPECT_EQ(refused["executionId"], id);
  EXPECT_EQ(refused["status"], "unsafe");
  EXPECT_EQ(refused["steps"][0]["id"], "verify");
  const std::string why = refused["steps"][0]["output"].get<std::string>();
  EXPECT_TRUE(why.starts_with("replay set: ")) << why;
  EXPECT_TRUE(why.ends_with(disk.cause())) << why;
  EXPECT_TRUE(mw.requestsMatching("POST", ".*/executions/" + id + "/start").empty());
  EXPECT_EQ(testing::readText(replayFile), before);

  disk.release();
  client.outbox.held.clear();
  auto again = signedJob();
  again["executionId"] = id;
  mw.enqueueJob(creds.id, again);
  EXPECT_FALSE(Cycle(client, ctx, tmp.path()));
  EXPECT_EQ(mw.results().back()["executionId"], id);
  EXPECT_EQ(mw.results().back()["steps"][0]["output"], "hi\n");
}

TEST_F(FullDisk, EnrollmentKeepsThePreviousConfiguration) {
  VORNA_SKIP_UNLESS_FULLABLE(disk);
  testing::ScopedEnv env;
  testing::clearAgentEnv(env);
  env.set("HOME", tmp / "home");
  const std::string path = disk.path() + "/config/agent.json";
  config::File old;
  old.Server = mw.baseUrl();
  old.AgentID = "old";
  ASSERT_TRUE(config::SavePath(path, old));
  const std::string before = testing::readText(path);
  disk.fill();

  mw.script("POST", "/agent/enroll", Answer{201, R"({"agentId":"new","token":"t","secret":""})"},
            2);
  std::istringstream in;
  std::ostringstream out, err;
  base::Io io{in, out, err};
  config::cliOpts opts;
  opts.Server = mw.baseUrl();
  opts.Hostname = "web-01";
  opts.ConfigPath = path;
  opts.Yes = true;
  EXPECT_EQ(doEnrollWith(ctx, opts, io), 0);
  EXPECT_NE(err.str().find("config save: "), std::string::npos) << err.str();
  EXPECT_NE(
      err.str().find(path + ": " + disk.cause() + " (credentials not persisted to " + path + ")\n"),
      std::string::npos)
      << err.str();
  EXPECT_EQ(testing::readText(path), before);
  EXPECT_EQ(names(disk.path() + "/config"), std::vector<std::string>{"agent.json"});

  disk.release();
  err.str("");
  EXPECT_EQ(doEnrollWith(ctx, opts, io), 0);
  EXPECT_NE(err.str().find("wrote " + path + "\n"), std::string::npos) << err.str();
  EXPECT_NE(testing::readText(path).find("\"new\""), std::string::npos);
}

// A plan tree that cannot be written fails its job naming the file; trees already unpacked still
// run, and the next job after space returns unpacks it.
TEST_F(FullDisk, PlanTreeThatCannotBeWrittenFailsOnlyItsJob) {
  VORNA_SKIP_UNLESS_FULLABLE(disk);
  auto serve = [&](const std::string& plan, const std::string& says) {
    const std::string src = tmp / ("src-" + plan);
    fs::create_directories(src);
    testing::writeText(src + "/vorna.yaml", "steps:\n  - id: a\n    run: echo " + says + "\n");
    auto packed = devmw::packDirectory(src);
    ASSERT_TRUE(packed) << packed.error().message();
    mw.setArchive(plan, std::move(*packed));
  };
  const std::string workdir = disk.path() + "/work";
  // The state directory elsewhere: a signed job whose id cannot be recorded never gets as far.
  client.StateDir = tmp / "state";
  ASSERT_FALSE(prepareStateDir(client.StateDir));
  auto run = [&](const std::string& plan) {
    const std::size_t before = mw.results().size();
    mw.enqueueJob(creds.id, {{"planId", plan},
                             {"planTitle", "Disk"},
                             {"planVersion", "v1"},
                             {"repositoryCommit", "c1"},
                             {"planRepo", true}});
    EXPECT_FALSE(Cycle(client, ctx, workdir));
    auto results = mw.results();
    return results.size() == before + 1 ? results.back() : base::Json::object();
  };
  serve("plan-1", "cached");
  serve("plan-2", "fresh");
  EXPECT_EQ(run("plan-1")["steps"][0]["output"], "cached\n");
  disk.fill();

  auto failed = run("plan-2");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["steps"][0]["id"], "download");
  const std::string why = failed["steps"][0]["output"];
  EXPECT_NE(why.find(" " + workdir + "/plans/plan-2"), std::string::npos) << why;
  EXPECT_TRUE(why.ends_with(": " + disk.cause())) << why;
  EXPECT_EQ(run("plan-1")["steps"][0]["output"], "cached\n");

  disk.release();
  EXPECT_EQ(run("plan-2")["steps"][0]["output"], "fresh\n");
  EXPECT_EQ(names(workdir + "/plans/plan-2"), std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace vorna::agent
