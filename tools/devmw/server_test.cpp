#include "devmw/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <future>

#include "verify/verify.h"

namespace vorna::devmw {
namespace {

using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kSafety = seconds(30);

struct Reply {
  int status = 0;  // 0: no reply (transport failure)
  std::string body;
};

class DevmwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.start(), std::nullopt);
    agent = server.addAgent("host-a");
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(kSafety * 2);
    httplib::Result r = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
    return r ? Reply{r->status, r->body} : Reply{};
  }
  std::string agentPath(const std::string& tail) const {
    return "/agent/" + agent.id + "/" + agent.token + "/" + tail;
  }
  bool waitForPolls(std::size_t n) {
    return server.waitForRequests(
        [&](const std::vector<RecordedRequest>& rs) {
          return std::count_if(rs.begin(), rs.end(), [](const RecordedRequest& r) {
                   return r.target_path.ends_with("/job");
                 }) >= static_cast<std::ptrdiff_t>(n);
        },
        kSafety);
  }

  Server server;
  AgentCreds agent;
};

TEST_F(DevmwTest, LongPollReturnsJobEnqueuedWhileWaiting) {
  auto started = std::chrono::steady_clock::now();
  auto poll = std::async(std::launch::async, [&] { return call("GET", agentPath("job?wait=60")); });
  ASSERT_TRUE(waitForPolls(1));
  auto eid = server.enqueueJob(agent.id, Json{{"steps", {"echo hi"}}});

  Reply r = poll.get();
  ASSERT_EQ(r.status, 200);
  auto job = base::parseObject(r.body);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["executionId"], eid);
  EXPECT_EQ((*job)["steps"], Json::array({"echo hi"}));
  // A plain job carries nothing the agent would verify.
  EXPECT_FALSE(job->contains("signature"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSafety);
  EXPECT_EQ(server.requests().front().path, agentPath("job?wait=60"));
  EXPECT_EQ(server.requests().front().target_path, agentPath("job"));

  // The queue is empty again: an immediate poll gets the empty object.
  EXPECT_EQ(call("GET", agentPath("job?wait=0")).body, "{}");
}

TEST_F(DevmwTest, PlanJobIsSignedWithAgentSecretAndLeased) {
  auto eid = server.enqueueJob(agent.id, Json{{"planId", "p1"},
                                              {"planVersion", "v3"},
                                              {"repositoryCommit", "abc123"},
                                              {"planStatus", "production"},
                                              {"steps", {"true"}}});
  Reply r = call("GET", agentPath("job?wait=0"));
  ASSERT_EQ(r.status, 200);
  auto job = base::parseObject(r.body);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE((*job)["issuedAt"].is_number_integer());
  EXPECT_EQ((*job)["signature"],
            verify::Sign("p1", "v3", "abc123", eid, (*job)["issuedAt"].get<std::int64_t>(),
                         agent.secret));
  EXPECT_EQ((*job)["lease"], (Json{{"owner", eid}}));
  verify::ReplaySet seen(10);
  EXPECT_EQ(verify::Check(agent.secret, &seen, "p1", "v3", "abc123",
                          (*job)["signature"].get<std::string>(), "production", eid,
                          (*job)["issuedAt"].get<std::int64_t>()),
            std::nullopt);

  // Unsigned on request: the job goes out exactly as given.
  server.enqueueJob(
      agent.id,
      Json{{"executionId", "e-x"}, {"planId", "p1"}, {"planVersion", "v3"}, {"lease", nullptr}},
      false);
  job = base::parseObject(call("GET", agentPath("job?wait=0")).body);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(
      *job,
      (Json{{"executionId", "e-x"}, {"planId", "p1"}, {"planVersion", "v3"}, {"lease", nullptr}}));
}

TEST_F(DevmwTest, ScriptedAnswersAreUsedInOrderThenNormalBehaviour) {
  server.script("POST", "/agent/[^/]+/[^/]+/result", Answer{500, R"({"error":"a"})"});
  server.script("POST", "/agent/[^/]+/[^/]+/result", Answer{503, "down", "text/plain"});
  Answer teapot;
  teapot.status = 418;
  server.script("GET", ".*/result", teapot);  // other method: never used here
  const std::string doc = R"({"executionId":"e1","steps":[]})";

  EXPECT_EQ(call("POST", agentPath("result"), doc).status, 500);
  Reply second = call("POST", agentPath("result"), doc);
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "down");
  EXPECT_EQ(call("POST", agentPath("result"), doc).status, 200);

  // Scripted answers replace the behaviour: only the last delivery was stored.
  ASSERT_EQ(server.results().size(), 1u);
  EXPECT_EQ(server.results()[0]["executionId"], "e1");
  auto posted = server.requestsMatching("POST", ".*/result");
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[1].body, doc);
  EXPECT_EQ(posted[1].header("content-type"), "application/json");
}

TEST_F(DevmwTest, AgentRoutesRefuseUnknownCredentials) {
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {agentPath("job?wait=0"), 200},
      {"/agent/" + agent.id + "/wrong-token/job?wait=0", 401},
      {"/agent/" + agent.id + "/" + agent.token + "x/job?wait=0", 401},
      {"/agent/nobody/" + agent.token + "/job?wait=0", 401},
      {"/agent/" + agent.id + "//job?wait=0", 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("GET", c.path).status, c.status) << c.path;
  }
  EXPECT_EQ(server.requests().size(), cases.size());  // refused requests are recorded too
}

TEST_F(DevmwTest, ExecutionStatusFollowsStartCancelAndResult) {
  auto run = server.enqueueJob(agent.id, Json{{"steps", {"false"}}});
  auto cancelled = server.enqueueJob(agent.id, Json{{"steps", {"true"}}});
  auto status = [&](const std::string& eid) {
    return call("GET", agentPath("executions/" + eid + "/status"));
  };
  EXPECT_EQ(status(run).body, R"({"status":"enqueued"})");
  EXPECT_EQ(call("POST", agentPath("executions/" + run + "/start")).status, 200);
  EXPECT_EQ(server.executionStatus(run), "running");
  const std::string failed = R"({"executionId":")" + run + R"(","steps":[{"exitCode":1}]})";
  EXPECT_EQ(call("POST", agentPath("result"), failed).status, 200);
  EXPECT_EQ(server.executionStatus(run), "failed");

  server.cancelExecution(cancelled);
  EXPECT_EQ(status(cancelled).body, R"({"status":"cancelled"})");
  EXPECT_EQ(status("no-such-execution").status, 404);
  // A foreign agent does not see the execution.
  auto other = server.addAgent("host-b");
  EXPECT_EQ(call("GET", "/agent/" + other.id + "/" + other.token + "/executions/" + run + "/status")
                .status,
            404);
  EXPECT_EQ(call("POST", agentPath("result"), "not json").status, 400);
}

TEST_F(DevmwTest, StopEndsPendingWaitsPromptly) {
  server.script("POST", ".*/logs", Answer{200, "{}", "application/json", std::chrono::minutes(5)});
  auto started = std::chrono::steady_clock::now();
  auto poll = std::async(std::launch::async, [&] { return call("GET", agentPath("job?wait=60")); });
  auto held = std::async(std::launch::async,
                         [&] { return call("POST", agentPath("logs"), R"({"lines":["x"]})"); });
  ASSERT_TRUE(server.waitForRequests([](const auto& rs) { return rs.size() == 2; }, kSafety));

  server.stop();
  Reply polled = poll.get();
  held.get();
  EXPECT_NE(polled.status, 200);  // no "no job" answer for a poll cut short
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSafety);
  server.stop();  // idempotent
}

TEST_F(DevmwTest, RestartOnSamePortKeepsState) {
  const int port = server.port();
  server.stop();
  EXPECT_EQ(call("GET", "/ops/kill").status, 0);  // down
  auto eid = server.enqueueJob(agent.id, Json{{"steps", {"true"}}});

  ASSERT_EQ(server.start("127.0.0.1", port), std::nullopt);
  EXPECT_EQ(server.port(), port);
  auto job = base::parseObject(call("GET", agentPath("job?wait=0")).body);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["executionId"], eid);
  EXPECT_EQ(call("GET", "/ops/kill").body, R"({"global":false,"hosts":[],"plans":[],"rules":[]})");
}

}  // namespace
}  // namespace vorna::devmw
