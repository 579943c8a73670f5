#include "pi/client.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "devmw/server.h"
#include "mw/mw.h"

namespace vorna::pi {
namespace {

using base::Json;
using devmw::Answer;

class PiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mw.start());
    client.ServerURL = mw.baseUrl();
    client.Hostname = "pi-host";
  }
  base::Context ctx = base::Context::background();
  devmw::Server mw;
  Client client;
};

TEST_F(PiClientTest, EnrollsAsTheProposerAndKeepsTheCredentials) {
  client.Secret = "old-secret";
  ASSERT_EQ(Enroll(client, ctx), std::nullopt);
  ASSERT_EQ(mw.agents().size(), 1u);
  const auto enrolled = mw.agents()[0];
  EXPECT_EQ(enrolled.identity, "remediation-ai");
  EXPECT_EQ(enrolled.hostname, "pi-host");
  EXPECT_EQ(client.AgentID, enrolled.id);
  EXPECT_EQ(client.Token, enrolled.token);
  EXPECT_EQ(client.Secret, enrolled.secret);
  auto req = mw.requests().at(0);
  EXPECT_EQ(req.method + " " + req.path, "POST /agent/enroll");
  EXPECT_EQ(req.body, R"({"hostname":"pi-host","identity":"remediation-ai"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Vorna-Enroll-Token"), "");

  // A middleware that wants an enroll token refuses the proposer without one, and takes it with
  // the token in the agent's header.
  mw.setEnrollToken("t0k");
  Client again = client;
  auto err = Enroll(again, ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), R"(enroll: 401 {"error":"missing or invalid enroll token"})");
  EXPECT_EQ(again.Token, client.Token);
  again.EnrollToken = "t0k";
  ASSERT_EQ(Enroll(again, ctx), std::nullopt);
  EXPECT_EQ(mw.requests().back().header("X-Vorna-Enroll-Token"), "t0k");
  ASSERT_EQ(mw.agents().size(), 2u);
  EXPECT_EQ(again.AgentID, mw.agents()[1].id);
}

TEST_F(PiClientTest, EnrollAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    std::string err;  // empty: success
    std::string id{}, token{}, secret{};
  };
  const std::vector<Case> cases = {
      {"no secret: none is kept", Answer{201, R"({"agentId":"a1","token":"t1"})"}, "", "a1", "t1",
       ""},
      {"unknown members ignored",
       Answer{201, R"({"agentId":"a2","token":"t2","secret":"s2","x":[1]})"}, "", "a2", "t2", "s2"},
      {"only 201 is success", Answer{200, R"({"agentId":"a3","token":"t3"})"},
       R"(enroll: 200 {"agentId":"a3","token":"t3"})"},
      {"no token", Answer{201, R"({"agentId":"a4","secret":"s4"})"},
       "enroll: response without agentId or token"},
      {"wrong type", Answer{201, R"({"agentId":7})"},
       R"(json: cannot unmarshal number into field "agentId" of type string)"},
      {"not an object", Answer{201, "[]"}, "json: cannot unmarshal array into an object"},
      {"a long refusal is quoted in part", Answer{500, std::string(600, 'e'), "text/plain"},
       "enroll: 500 " + std::string(512, 'e') + "\u2026 (88 more bytes)"},
      {"an oversized answer is not decoded",
       Answer{201, R"({"agentId":"a","token":"t","pad":")" + std::string(2 << 20, 'p') + "\"}"},
       "enroll: answer larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mw.clearScripts();
    mw.script("POST", "/agent/enroll", c.answer);
    Client fresh = client;
    fresh.Secret = "old-secret";
    auto err = Enroll(fresh, ctx);
    if (c.err.empty()) {
      ASSERT_EQ(err, std::nullopt) << err->message();
      EXPECT_EQ(fresh.AgentID, c.id);
      EXPECT_EQ(fresh.Token, c.token);
      EXPECT_EQ(fresh.Secret, c.secret);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.err);
      EXPECT_EQ(fresh.Secret, "old-secret");
    }
  }
}

TEST_F(PiClientTest, HeartbeatReportsStatusHostAndVersion) {
  devmw::AgentCreds fixed;
  fixed.identity = "remediation-ai";
  auto creds = mw.addAgent("pi-host", fixed);

  // Without credentials nothing is sent.
  for (auto [id, token] : {std::pair{"", "t"}, std::pair{"a", ""}}) {
    client.AgentID = id;
    client.Token = token;
    auto err = Heartbeat(client, ctx, "idle");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "not enrolled");
  }
  EXPECT_TRUE(mw.requests().empty());

  client.AgentID = creds.id;
  client.Token = creds.token;
  ASSERT_EQ(Heartbeat(client, ctx, "alive"), std::nullopt);
  auto req = mw.requests().at(0);
  EXPECT_EQ(req.path, "/agent/" + creds.id + "/" + creds.token + "/heartbeat");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"status":"alive","hostname":"pi-host","version":")" +
                          std::string(base::Version()) + R"("})");
  ASSERT_EQ(mw.heartbeats(creds.id).size(), 1u);

  // Any status but 200 fails with the number alone; 401 is also the deleted enrollment.
  struct Case {
    Answer answer;
    std::string err;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {Answer{401, R"({"error":"unauthorized"})"}, "heartbeat: 401", true},
      {Answer{204, ""}, "heartbeat: 204", false},
      {Answer{503, std::string(1 << 20, 'x')}, "heartbeat: 503", false},
  };
  for (const auto& c : cases) {
    mw.script("POST", ".*/heartbeat", c.answer);
    auto err = Heartbeat(client, ctx, "alive");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.err);
    EXPECT_EQ(base::is(*err, mw::errEnrollmentDeleted()), c.deleted) << c.err;
  }
  // A long answer to a good beat is read only in part and still counts.
  mw.script("POST", ".*/heartbeat", Answer{200, std::string(4 << 20, ' ')});
  EXPECT_EQ(Heartbeat(client, ctx, "alive"), std::nullopt);
}

TEST_F(PiClientTest, ListsDecodeEveryMemberAndIgnoreTheRest) {
  mw.script("GET", "/plans",
            Answer{200, R"([{"id":"p","title":"T","steps":["a",null],"enabled":true,"version":"1",
                           "verifiedStreak":-2,"extra":{"x":1}},{},null])"});
  std::vector<Plan> plans;
  ASSERT_EQ(getJSON(client, ctx, "/plans", plans), std::nullopt);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].ID, "p");
  EXPECT_EQ(plans[0].Title, "T");
  EXPECT_EQ(plans[0].Steps, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(plans[0].Enabled);
  EXPECT_EQ(plans[0].Version, "1");
  EXPECT_EQ(plans[0].VerifiedStreak, -2);
  EXPECT_FALSE(plans[1].Enabled);
  EXPECT_EQ(plans[2].ID, "");

  mw.script("GET", "/incidents",
            Answer{200, R"([{"id":"i","alertName":"A","host":"h","source":"s","status":"st",
                           "executionIds":["e1"],"planId":"p","evidence":{"diagnostics":[1]}},
                          {"evidence":null}])"});
  std::vector<Incident> incidents;
  ASSERT_EQ(getJSON(client, ctx, "/incidents", incidents), std::nullopt);
  ASSERT_EQ(incidents.size(), 2u);
  const Incident& in = incidents[0];
  EXPECT_EQ(in.ID + in.AlertName + in.Host + in.Source + in.Status + in.PlanID, "iAhsstp");
  EXPECT_EQ(in.ExecutionIDs, std::vector<std::string>{"e1"});
  ASSERT_TRUE(in.Evidence.has_value());
  EXPECT_EQ(*in.Evidence, (base::JsonMap{{"diagnostics", {1}}}));
  EXPECT_FALSE(incidents[1].Evidence.has_value());

  mw.script("GET", "/changes",
            Answer{200, R"([{"id":"c","planId":"p","author":"a","reason":"r","status":"s"}])"});
  std::vector<ChangeRequest> changes;
  ASSERT_EQ(getJSON(client, ctx, "/changes", changes), std::nullopt);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(
      changes[0].ID + changes[0].PlanID + changes[0].Author + changes[0].Reason + changes[0].Status,
      "cpars");
}

}  // namespace
}  // namespace vorna::pi
