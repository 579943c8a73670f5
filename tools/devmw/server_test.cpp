#include "devmw/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <future>
#include <regex>

#include "support/files.h"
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

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const httplib::Headers& headers = {}) {
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(kSafety * 2);
    httplib::Result r = method == "GET"   ? cli.Get(path, headers)
                        : method == "PUT" ? cli.Put(path, headers, body, "application/json")
                                          : cli.Post(path, headers, body, "application/json");
    return r ? Reply{r->status, r->body} : Reply{};
  }
  Json callJson(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    auto doc = base::parseOrderedJson(r.body);
    return doc ? *doc : Json();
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

TEST_F(DevmwTest, JobHandedToAPollWhoseClientLeftIsQueuedAgainInItsPlace) {
  {
    // The client gives up on its long poll and closes the connection; the server still waits.
    httplib::Client gone("127.0.0.1", server.port());
    gone.set_read_timeout(milliseconds(100));
    EXPECT_FALSE(gone.Get(agentPath("job?wait=60")));
  }
  ASSERT_TRUE(waitForPolls(1));
  const auto first = server.enqueueJob(agent.id, Json{{"steps", {"echo one"}}});
  const auto second = server.enqueueJob(agent.id, Json{{"steps", {"echo two"}}});
  // The abandoned poll takes the first job, and gives it back once its answer failed to go out.
  ASSERT_TRUE(testing::eventually([&] { return server.requeuedJobs() == 1; }));

  for (const auto& eid : {first, second}) {
    Reply r = call("GET", agentPath("job?wait=60"));
    ASSERT_EQ(r.status, 200);
    auto job = base::parseObject(r.body);
    ASSERT_TRUE(job.has_value()) << r.body;
    EXPECT_EQ((*job)["executionId"], eid);
  }
  EXPECT_EQ(server.executionStatus(first), "enqueued");
}

// What came in is shown in messages quoted, and only in part when it is long.
TEST_F(DevmwTest, MessagesQuoteOnlyAnExcerptOfWhatCameIn) {
  EXPECT_EQ(shown("no \"job\""), R"("no \"job\"")");
  const std::string longKey(5000, 'k');
  Reply r = call("POST", agentPath("heartbeat"), R"({")" + longKey + R"(":1})");
  EXPECT_EQ(r.status, 400);
  auto doc = base::parseObject(r.body);
  ASSERT_TRUE(doc.has_value()) << r.body;
  const std::string message = (*doc)["error"];
  EXPECT_TRUE(message.starts_with("\"" + std::string(kMaxShown, 'k'))) << message;
  EXPECT_TRUE(message.ends_with(" must be a text")) << message;
  EXPECT_LT(message.size(), kMaxShown + 100);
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
  const std::string signature = (*job)["signature"].get<std::string>();
  EXPECT_EQ(verify::Check(base::Context::background(), agent.secret, &seen,
                          {.planId = "p1",
                           .planVersion = "v3",
                           .repositoryCommit = "abc123",
                           .signature = signature,
                           .planStatus = "production",
                           .executionId = eid,
                           .issuedAt = (*job)["issuedAt"].get<std::int64_t>()}),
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

// A signed repository job goes out in an envelope that names its archive by digest; that archive
// stays what the digest names, whatever the plan's archive becomes.
TEST_F(DevmwTest, RepositoryJobIsEnvelopedWithItsArchiveDigest) {
  server.setArchive("p1", "first archive");
  auto eid = server.enqueueJob(agent.id, Json{{"planId", "p1"},
                                              {"planVersion", "v3"},
                                              {"repositoryCommit", "abc123"},
                                              {"planRepo", true}});
  server.setArchive("p1", "second archive");
  auto job = base::parseObject(call("GET", agentPath("job?wait=0")).body);
  ASSERT_TRUE(job.has_value());
  const std::string document = (*job)["envelope"]["job"].get<std::string>();
  EXPECT_EQ(verify::checkEnvelopeSignature(agent.secret, document,
                                           (*job)["envelope"]["signature"].get<std::string>()),
            std::nullopt);
  auto inner = base::parseObject(document);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ((*inner)["executionId"], eid);
  // printf '%s' 'first archive' | sha256sum
  const std::string digest = "3d191299420f1e0a81f3fcf887c431c4a0149faf240f1481262a8aaff34e0f40";
  EXPECT_EQ((*inner)["archiveSha256"], digest);
  EXPECT_EQ(call("GET", agentPath("archive/p1?commit=abc123&sha256=" + digest)).body,
            "first archive");
  EXPECT_EQ(call("GET", agentPath("archive/p1")).body, "second archive");

  // A middleware without envelopes: the field signature alone.
  server.setEnvelopes(false);
  server.enqueueJob(agent.id, Json{{"planId", "p1"},
                                   {"planVersion", "v3"},
                                   {"repositoryCommit", "abc123"},
                                   {"steps", {"true"}}});
  job = base::parseObject(call("GET", agentPath("job?wait=0")).body);
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->contains("signature"));
  EXPECT_FALSE(job->contains("envelope"));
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

TEST_F(DevmwTest, EnrollmentChecksTheEnrollTokenWhenOneIsSet) {
  const std::string body = R"({"hostname":"host-e"})";
  const httplib::Headers none;
  // Not configured: a request with or without the header gets in.
  EXPECT_EQ(call("POST", "/agent/enroll", body, none).status, 201);
  EXPECT_EQ(call("POST", "/agent/enroll", body, {{"X-Vorna-Enroll-Token", "x"}}).status, 201);

  server.setEnrollToken("s3cret");
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {none, 401},
      {{{"X-Vorna-Enroll-Token", ""}}, 401},
      {{{"X-Vorna-Enroll-Token", "s3cre"}}, 401},
      {{{"X-Vorna-Enroll-Token", "s3creT"}}, 401},
      {{{"x-vorna-enroll-token", "s3cret"}}, 201},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/agent/enroll", body, c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "(none)" : c.headers.begin()->second);
    if (c.status == 401) {
      auto doc = base::parseObject(r.body);
      EXPECT_TRUE(doc && doc->contains("error")) << r.body;
    }
  }
  // Refused enrollments registered nothing: the fixture's agent and three admitted ones.
  EXPECT_EQ(server.agents().size(), 4u);
  EXPECT_EQ(server.requestsMatching("POST", "/agent/enroll").size(), 7u);
}

TEST_F(DevmwTest, EnrolledAgentsAreListedAndTheirCredentialsWork) {
  // An id that sorts after the generated ones: the list keeps registration order.
  AgentCreds fixed;
  fixed.id = "zzz";
  server.addAgent("host-z", fixed);
  Reply first = call("POST", "/agent/enroll", R"({"hostname":"host-e"})");
  Reply second =
      call("POST", "/agent/enroll", R"({"hostname":"HOST-E","identity":"remediation-ai"})");
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  auto a = base::parseObject(first.body);
  auto b = base::parseObject(second.body);
  ASSERT_TRUE(a && b);
  for (const auto* doc : {&*a, &*b}) {
    EXPECT_EQ(doc->size(), 3u) << *doc;
    for (const char* key : {"agentId", "token", "secret"}) {
      ASSERT_TRUE((*doc)[key].is_string()) << *doc;
      EXPECT_FALSE((*doc)[key].get<std::string>().empty()) << key;
    }
  }
  EXPECT_NE((*a)["agentId"], (*b)["agentId"]);
  EXPECT_NE((*a)["token"], (*b)["token"]);
  EXPECT_NE((*a)["secret"], (*b)["secret"]);

  const std::string id = (*a)["agentId"], token = (*a)["token"], secret = (*a)["secret"];
  auto eid = server.enqueueJob(id, Json{{"planId", "p1"}, {"steps", {"true"}}});
  Reply polled = call("GET", "/agent/" + id + "/" + token + "/job?wait=0");
  ASSERT_EQ(polled.status, 200);
  auto job = base::parseObject(polled.body);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["executionId"], eid);
  EXPECT_EQ((*job)["signature"],
            verify::Sign("p1", "", "", eid, (*job)["issuedAt"].get<std::int64_t>(), secret));

  auto listed = [](const std::string& id, const std::string& host, const std::string& identity) {
    return Json{{"id", id}, {"hostname", host}, {"identity", identity}};
  };
  EXPECT_EQ(
      callJson("GET", "/agents"),
      Json::array({listed(agent.id, "host-a", ""), listed("zzz", "host-z", ""),
                   listed(id, "host-e", ""), listed((*b)["agentId"], "HOST-E", "remediation-ai")}));
  ASSERT_EQ(server.agents().size(), 4u);
  EXPECT_EQ(server.agents()[3].identity, "remediation-ai");

  for (const std::string bad : {"", "not json", "[]", "null", "{}", R"({"hostname":""})",
                                R"({"hostname":7})", R"({"hostname":"h","identity":1})"}) {
    EXPECT_EQ(call("POST", "/agent/enroll", bad).status, 400) << bad;
  }
  EXPECT_EQ(server.agents().size(), 4u);
}

TEST_F(DevmwTest, PendingListShowsQueuedJobsUntilDelivered) {
  auto other = server.addAgent("host-b");
  auto j1 = server.enqueueJob(agent.id, Json{{"planId", "p1"}, {"steps", {"true"}}});
  auto j2 = server.enqueueJob(other.id, Json{{"host", "alert-host"}, {"steps", {"true"}}});
  auto gone = server.enqueueJob(agent.id, Json{{"steps", {"true"}}});
  auto j4 = server.enqueueJob(agent.id, Json{{"planId", "p4"}, {"steps", {"true"}}});
  server.cancelExecution(gone);
  auto row = [](const std::string& id, const std::string& plan, const std::string& host) {
    return Json{{"id", id}, {"planId", plan}, {"host", host}, {"status", "enqueued"}};
  };
  const std::string path = "/executions?status=enqueued&limit=";

  EXPECT_EQ(
      callJson("GET", path + "50"),
      Json::array({row(j1, "p1", "host-a"), row(j2, "", "alert-host"), row(j4, "p4", "host-a")}));
  EXPECT_EQ(callJson("GET", path + "2"),
            Json::array({row(j1, "p1", "host-a"), row(j2, "", "alert-host")}));
  EXPECT_EQ(callJson("GET", "/executions").size(), 3u);  // both parameters have defaults

  ASSERT_EQ(base::parseObject(call("GET", agentPath("job?wait=0")).body).value()["executionId"],
            j1);
  EXPECT_EQ(callJson("GET", path + "50"),
            Json::array({row(j2, "", "alert-host"), row(j4, "p4", "host-a")}));

  for (const std::string& bad :
       std::vector<std::string>{"/executions?status=running", path + "0", path + "x", path}) {
    EXPECT_EQ(call("GET", bad).status, 400) << bad;
  }
}

TEST_F(DevmwTest, HeartbeatsAreStoredAndAnsweredWithOfferAndDesiredVersion) {
  auto other = server.addAgent("host-b");
  const std::string beat1 = R"({"status":"idle","version":"v0.2.0","hostname":"host-a"})";
  const std::string beat2 = R"({"status":"running:e1","version":"v0.2.0","hostname":"host-a",)"
                            R"("updateError":"manual update required"})";
  Json answer = callJson("POST", agentPath("heartbeat"), beat1);
  EXPECT_EQ(answer.size(), 2u) << answer;  // neither desiredVersion nor update
  EXPECT_EQ(answer["ok"], true);
  ASSERT_TRUE(answer["lastSeen"].is_string());
  const auto lastSeen = answer["lastSeen"].get<std::string>();
  EXPECT_TRUE(std::regex_match(lastSeen, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
      << lastSeen;

  const Json everyone{{"version", "v0.3.0"}, {"os", "linux"}, {"arch", "amd64"}};
  const Json mine{{"version", "v0.4.0"}};
  server.setDesiredVersion("v0.3.0");
  server.setUpdateOffer("", everyone);
  server.setUpdateOffer(agent.id, mine);
  answer = callJson("POST", agentPath("heartbeat"), beat2);
  EXPECT_EQ(answer["desiredVersion"], "v0.3.0");
  EXPECT_EQ(answer["update"], mine);
  // The update check answers alike and stores nothing.
  const std::string otherUpdate = "/agent/" + other.id + "/" + other.token + "/update";
  answer = callJson("GET", otherUpdate);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["update"], everyone);
  EXPECT_EQ(answer["desiredVersion"], "v0.3.0");

  server.setUpdateOffer(agent.id, Json());
  EXPECT_EQ(callJson("GET", agentPath("update"))["update"], everyone);
  server.setUpdateOffer("", nullptr);
  server.setDesiredVersion("");
  EXPECT_EQ(callJson("GET", agentPath("update")).size(), 2u);

  for (const std::string bad : {"", "[]", R"({"status":1})", R"({"status":"idle","x":null})"}) {
    EXPECT_EQ(call("POST", agentPath("heartbeat"), bad).status, 400) << bad;
  }
  const std::string wrong = "/agent/" + agent.id + "/nope/";
  EXPECT_EQ(call("POST", wrong + "heartbeat", beat1).status, 401);
  EXPECT_EQ(call("GET", wrong + "update").status, 401);

  EXPECT_EQ(server.heartbeats(agent.id),
            (std::vector<Json>{Json::parse(beat1), Json::parse(beat2)}));
  EXPECT_TRUE(server.heartbeats(other.id).empty());
}

TEST_F(DevmwTest, AdminRoutesRegisterQueueCancelAndReport) {
  // Fixed fields are kept, the rest generated.
  Json creds =
      callJson("POST", "/admin/agents", R"({"id":"fixed-1","hostname":"host-f","token":"tok"})");
  EXPECT_EQ(creds["agentId"], "fixed-1");
  EXPECT_EQ(creds["token"], "tok");
  EXPECT_EQ(creds["hostname"], "host-f");
  ASSERT_EQ(server.agents().size(), 2u);
  EXPECT_EQ(creds["secret"], server.agents()[1].secret);

  // Plan jobs are signed unless told otherwise.
  const std::string eid =
      callJson("POST", "/admin/jobs",
               R"({"agentId":"fixed-1","job":{"planId":"p1","steps":["true"]}})")
          .value("executionId", "");
  EXPECT_EQ(server.executionStatus(eid), "enqueued");
  EXPECT_EQ(
      callJson("POST", "/admin/jobs",
               R"({"agentId":"fixed-1","sign":false,"job":{"executionId":"e-u","planId":"p1"}})"),
      (Json{{"executionId", "e-u"}}));
  const std::string poll = "/agent/fixed-1/tok/job?wait=0";
  auto signedJob = base::parseObject(call("GET", poll).body);
  auto plainJob = base::parseObject(call("GET", poll).body);
  ASSERT_TRUE(signedJob && plainJob);
  EXPECT_EQ((*signedJob)["signature"],
            verify::Sign("p1", "", "", eid, (*signedJob)["issuedAt"].get<std::int64_t>(),
                         creds["secret"].get<std::string>()));
  EXPECT_EQ(*plainJob, (Json{{"executionId", "e-u"}, {"planId", "p1"}}));

  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> refused = {
      {R"({"agentId":"nobody","job":{}})", 404},
      {R"({"job":{}})", 404},
      {R"({"agentId":"fixed-1","job":[]})", 400},
      {R"({"agentId":"fixed-1","sign":"yes"})", 400},
      {"[]", 400},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("POST", "/admin/jobs", c.body).status, c.status) << c.body;
  }
  EXPECT_EQ(base::parseObject(call("GET", poll).body).value(), Json::object());  // none queued

  EXPECT_EQ(call("POST", "/admin/executions/" + eid + "/cancel").status, 200);
  EXPECT_EQ(server.executionStatus(eid), "cancelled");

  const Json kill{{"global", true},
                  {"hosts", Json::array({"host-f"})},
                  {"plans", Json::array()},
                  {"rules", Json::array()}};
  EXPECT_EQ(call("PUT", "/admin/kill", base::encodeJson(kill)).status, 200);
  EXPECT_EQ(callJson("GET", "/ops/kill"), kill);
  EXPECT_EQ(callJson("GET", "/admin/kill"), kill);
  EXPECT_EQ(server.killSnapshot(), kill);
  EXPECT_EQ(call("PUT", "/admin/kill", "[]").status, 400);
  EXPECT_EQ(server.killSnapshot(), kill);

  const Json result{{"executionId", "e-u"}, {"steps", Json::array()}};
  ASSERT_EQ(call("POST", "/agent/fixed-1/tok/result", base::encodeJson(result)).status, 200);
  ASSERT_EQ(call("POST", "/agent/fixed-1/tok/logs", R"({"lines":["a","b"]})").status, 200);
  EXPECT_EQ(callJson("GET", "/admin/results"), Json::array({result}));
  EXPECT_EQ(callJson("GET", "/admin/logs?agent=fixed-1"), (Json{{"lines", {"a", "b"}}}));
  EXPECT_EQ(callJson("GET", "/admin/logs?agent=nobody"), (Json{{"lines", Json::array()}}));
}

TEST_F(DevmwTest, AdminRoutesSetOfferVersionAndEnrollToken) {
  EXPECT_EQ(callJson("PUT", "/admin/offer",
                     R"({"agentId":")" + agent.id + R"(","offer":{"version":"v9"}})"),
            (Json{{"ok", true}}));
  EXPECT_EQ(call("PUT", "/admin/desired-version", R"({"version":"v9"})").status, 200);
  Json answer = callJson("POST", agentPath("heartbeat"), R"({"status":"idle"})");
  EXPECT_EQ(answer["update"], (Json{{"version", "v9"}}));
  EXPECT_EQ(answer["desiredVersion"], "v9");
  EXPECT_EQ(callJson("GET", "/admin/heartbeats?agent=" + agent.id),
            Json::parse(R"([{"status":"idle"}])"));
  EXPECT_EQ(callJson("GET", "/admin/heartbeats?agent=nobody"), Json::array());

  EXPECT_EQ(call("PUT", "/admin/offer", R"({"agentId":")" + agent.id + R"(","offer":null})").status,
            200);
  EXPECT_FALSE(callJson("GET", agentPath("update")).contains("update"));
  for (const std::string bad : {R"({"offer":"v9"})", R"({"agentId":1,"offer":{}})", "[]"}) {
    EXPECT_EQ(call("PUT", "/admin/offer", bad).status, 400) << bad;
  }

  EXPECT_EQ(call("PUT", "/admin/enroll-token", R"({"token":"t0k"})").status, 200);
  EXPECT_EQ(call("POST", "/agent/enroll", R"({"hostname":"h"})").status, 401);
  EXPECT_EQ(call("POST", "/agent/enroll", R"({"hostname":"h"})", {{"X-Vorna-Enroll-Token", "t0k"}})
                .status,
            201);
}

TEST_F(DevmwTest, ProposerReadsOpenIncidentsPlansAndChangeRequests) {
  AgentCreds fixed;
  fixed.identity = "remediation-ai";
  auto pi = server.addAgent("pi-host", fixed);
  const std::string diagnose = "/agent/" + pi.id + "/" + pi.token + "/diagnose";

  // Ids generated when absent, "open" when no status is given; the same id replaces in place.
  EXPECT_EQ(server.addIncident(Json{{"alertName", "disk full"}}), "inc-1");
  EXPECT_EQ(server.addIncident(Json{{"id", "inc-x"}, {"status", "resolved"}}), "inc-x");
  EXPECT_EQ(callJson("POST", "/admin/incidents",
                     R"({"alertName":"HighCPU","evidence":{"diagnostics":["load 9"]}})"),
            (Json{{"id", "inc-3"}}));
  EXPECT_EQ(server.addIncident(Json{{"id", "inc-1"}, {"alertName", "disk fuller"}}), "inc-1");
  EXPECT_EQ(server.addIncident(Json{{"id", 7}}), "");
  EXPECT_EQ(call("POST", "/admin/incidents", R"({"id":[]})").status, 400);
  EXPECT_EQ(call("POST", "/admin/incidents", "[]").status, 400);
  const Json open =
      Json::parse(R"([{"id":"inc-1","alertName":"disk fuller","status":"open"},)"
                  R"({"id":"inc-3","alertName":"HighCPU","evidence":{"diagnostics":["load 9"]},)"
                  R"("status":"open"}])");
  EXPECT_EQ(callJson("GET", diagnose), open);
  EXPECT_EQ(callJson("GET", "/admin/incidents").size(), 3u);
  // Only the proposer's identity diagnoses; credentials as on every agent route.
  EXPECT_EQ(call("GET", agentPath("diagnose")).status, 403);
  EXPECT_EQ(call("GET", "/agent/" + pi.id + "/nope/diagnose").status, 401);

  EXPECT_EQ(callJson("POST", "/admin/plans", R"({"id":"p1","title":"Clean disk","version":"1"})"),
            (Json{{"id", "p1"}}));
  EXPECT_EQ(server.addPlan(Json{{"title", "Restart"}}), "plan-2");
  EXPECT_EQ(server.addPlan(Json{{"id", "p1"}, {"title", "Clean disk"}, {"version", "2"}}), "p1");
  EXPECT_EQ(callJson("GET", "/plans"),
            Json::parse(R"([{"id":"p1","title":"Clean disk","version":"2"},)"
                        R"({"id":"plan-2","title":"Restart"}])"));

  // A change request is stored with the middleware's own id and status, as posted otherwise.
  const std::string proposal =
      R"({"planId":"p1","sourceVersion":"2","targetVersion":"2-ai.1","author":"remediation-ai",)"
      R"("reason":"for incident inc-1","id":"mine","status":"merged"})";
  Reply posted = call("POST", "/changes", proposal);
  ASSERT_EQ(posted.status, 201) << posted.body;
  const Json stored = Json::parse(
      R"({"id":"cr-1","planId":"p1","sourceVersion":"2","targetVersion":"2-ai.1",)"
      R"("author":"remediation-ai","reason":"for incident inc-1","status":"proposed"})");
  EXPECT_EQ(base::parseOrderedJson(posted.body).value(), stored);
  for (const std::string bad : {"", "[]", "{}", R"({"planId":""})", R"({"planId":1})",
                                R"({"planId":"p","reason":[]})", R"({"planId":"p","author":1})"}) {
    EXPECT_EQ(call("POST", "/changes", bad).status, 400) << bad;
  }
  EXPECT_EQ(callJson("GET", "/changes"), Json::array({stored}));

  // An operator's decision shows in the list.
  EXPECT_EQ(call("PUT", "/admin/changes/cr-1/status", R"({"status":"rejected"})").status, 200);
  EXPECT_EQ(call("PUT", "/admin/changes/cr-9/status", R"({"status":"rejected"})").status, 404);
  EXPECT_EQ(call("PUT", "/admin/changes/cr-1/status", R"({"status":""})").status, 400);
  EXPECT_EQ(callJson("GET", "/admin/changes")[0]["status"], "rejected");
  EXPECT_EQ(server.changes().at(0)["status"], "rejected");
  EXPECT_FALSE(server.setChangeStatus("cr-9", "rejected"));
  EXPECT_EQ(server.requestsMatching("POST", "/changes").size(), 8u);
}

}  // namespace
}  // namespace vorna::devmw
