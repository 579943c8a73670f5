#include "pi/cycle.h"

#include <gtest/gtest.h>

#include <atomic>

#include "devmw/server.h"
#include "mw/mw.h"
#include "pi/llm.h"
#include "support/fake_llm.h"
#include "support/temp_env.h"

namespace vorna::pi {
namespace {

using base::Json;
using devmw::Answer;

TEST(PiAlreadyProposed, OnlyLiveProposalsOfTheProposerNamingTheIdCount) {
  auto cr = [](std::string author, std::string reason, std::string status) {
    return ChangeRequest{
        .Author = std::move(author), .Reason = std::move(reason), .Status = std::move(status)};
  };
  struct Case {
    const char* name;
    std::vector<ChangeRequest> changes;
    std::string id;
    bool want;
  };
  const std::vector<Case> cases = {
      {"live proposal", {cr("remediation-ai", "for incident inc-1: x", "proposed")}, "inc-1", true},
      {"any status but rejected", {cr("remediation-ai", "inc-1", "merged")}, "inc-1", true},
      {"empty status", {cr("remediation-ai", "inc-1", "")}, "inc-1", true},
      {"rejected frees it", {cr("remediation-ai", "inc-1", "rejected")}, "inc-1", false},
      {"status compared exactly", {cr("remediation-ai", "inc-1", "Rejected")}, "inc-1", true},
      {"another author", {cr("someone", "inc-1", "proposed")}, "inc-1", false},
      {"author compared exactly", {cr("Remediation-AI", "inc-1", "proposed")}, "inc-1", false},
      {"id as a substring", {cr("remediation-ai", "for inc-10", "proposed")}, "inc-1", true},
      {"id case-sensitive", {cr("remediation-ai", "for INC-1", "proposed")}, "inc-1", false},
      {"one of several",
       {cr("someone", "inc-2", ""), cr("remediation-ai", "inc-2", "rejected"),
        cr("remediation-ai", "inc-2", "proposed")},
       "inc-2",
       true},
      {"empty id, any live proposal", {cr("remediation-ai", "x", "proposed")}, "", true},
      {"empty id, only rejected ones", {cr("remediation-ai", "x", "rejected")}, "", false},
      {"no change requests", {}, "inc-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(alreadyProposed(c.changes, c.id), c.want) << c.name;
}

TEST(PiEvidenceKeySummary, MemberNamesThenLocal) {
  const std::vector<EvidenceLine> one = {{.Command = "uptime", .ExitCode = 0, .Output = ""}};
  EXPECT_EQ(evidenceKeySummary(std::nullopt, {}), "(none)");
  EXPECT_EQ(evidenceKeySummary(base::JsonMap::object(), {}), "(none)");
  EXPECT_EQ(evidenceKeySummary(std::nullopt, one), "[local]");
  EXPECT_EQ(evidenceKeySummary(base::JsonMap::object(), one), "[local]");
  const std::string two = evidenceKeySummary(
      base::JsonMap{{"host", "web-01"}, {"diagnostics", Json::array({"x"})}}, one);
  // The member order is free; "local" comes last.
  EXPECT_TRUE(two == "[diagnostics host local]" || two == "[host diagnostics local]") << two;
  EXPECT_EQ(evidenceKeySummary(base::JsonMap{{"a b", 1}}, {}), "[a b]");
}

// A proposer enrolled at an in-process middleware, with a local evidence source that counts its
// calls instead of running commands.
class PiCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mw.start());
    devmw::AgentCreds fixed;
    fixed.identity = "remediation-ai";
    creds = mw.addAgent("pi-host", fixed);
    client.ServerURL = mw.baseUrl();
    client.Hostname = "pi-host";
    client.AgentID = creds.id;
    client.Token = creds.token;
    client.Gather = [this] {
      ++gathered;
      return local;
    };
    mw.addPlan(Json{{"id", "clean-disk"},
                    {"title", "Clean disk"},
                    {"steps", {"rm -rf /tmp/cache"}},
                    {"enabled", true},
                    {"version", "1.4.9"},
                    {"verifiedStreak", 3}});
    mw.addPlan(Json{
        {"id", "restart-web"}, {"title", "Restart web"}, {"enabled", true}, {"version", "v2"}});
  }

  static Json incident(const std::string& id, const std::string& alert, Json evidence) {
    Json doc{{"id", id}, {"alertName", alert}, {"host", "web-01"}};
    if (!evidence.is_discarded()) doc["evidence"] = std::move(evidence);
    return doc;
  }
  static Json diagnosed() { return Json{{"diagnostics", {"disk 95%"}}}; }

  base::MaybeError cycle() { return Cycle(client, base::Context::background()); }

  // The incident ids named by the change requests the middleware holds, in posting order.
  std::vector<std::string> proposedFor() const {
    std::vector<std::string> out;
    for (const auto& cr : mw.changes()) {
      const std::string reason = cr.value("reason", "");
      const auto from = reason.find("incident ") + 9;
      out.push_back(reason.substr(from, reason.find(':', from) - from));
    }
    return out;
  }
  std::size_t posts() const { return mw.requestsMatching("POST", "/changes").size(); }

  devmw::Server mw;
  devmw::AgentCreds creds;
  Client client;
  std::vector<EvidenceLine> local = {{.Command = "uptime", .ExitCode = 0, .Output = "up 1 day"}};
  std::atomic<int> gathered{0};
};

TEST_F(PiCycleTest, OnlyIncidentsWithDiagnosticsGetAProposalAndEvidence) {
  mw.addIncident(incident("no-evidence", "disk full", Json(Json::value_t::discarded)));
  mw.addIncident(incident("null-evidence", "disk full", nullptr));
  mw.addIncident(incident("empty-list", "disk full", Json{{"diagnostics", Json::array()}}));
  mw.addIncident(incident("null-list", "disk full", Json{{"diagnostics", nullptr}}));
  mw.addIncident(incident("object", "disk full", Json{{"diagnostics", Json::object()}}));
  mw.addIncident(incident("text", "disk full", Json{{"diagnostics", "disk 95%"}}));
  mw.addIncident(incident("other-member", "disk full", Json{{"host", "web-01"}}));
  mw.addIncident(incident("ok", "disk full", Json{{"host", "web-01"}, {"diagnostics", {"95%"}}}));

  ASSERT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(gathered, 1);
  auto reqs = mw.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path,
            "GET /agent/" + creds.id + "/" + creds.token + "/diagnose");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /plans");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "GET /changes");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "POST /changes");
  EXPECT_EQ(reqs[3].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[3].body,
            R"({"planId":"clean-disk","sourceVersion":"1.4.9","targetVersion":"1.4.10",)"
            R"("gitCommit":"poc-proposal","author":"remediation-ai","filesChanged":0,)"
            R"("testsPassed":false,"reason":"remediation-ai proposal for incident ok: alert )"
            R"(\"disk full\" on web-01; evidence keys: [diagnostics host local]; plan )"
            R"(clean-disk"})");
  // None of the proposer's requests carries credentials outside the agent's own paths.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "");
    EXPECT_EQ(r.body.find(creds.token), std::string::npos);
  }
}

TEST_F(PiCycleTest, AnIncidentWithALiveProposalWaitsUntilItIsRejected) {
  mw.addIncident(incident("inc-a", "disk full", diagnosed()));
  mw.addIncident(incident("inc-b", "disk full", diagnosed()));
  mw.addIncident(incident("inc-c", "disk full", diagnosed()));
  mw.addIncident(incident("inc-d", "disk full", diagnosed()));
  // Two incidents with one id in one answer: one proposal.
  mw.addIncident(incident("inc-dup", "disk full", diagnosed()));
  Json second = incident("inc-dup", "restart web", diagnosed());
  second["status"] = "open";
  mw.script("GET", ".*/diagnose",
            Answer{200, base::encodeJson(
                            Json::array({mw.incidents()[0], mw.incidents()[1], mw.incidents()[2],
                                         mw.incidents()[3], mw.incidents()[4], second}))});
  mw.script("GET", "/changes",
            Answer{200, R"([{"author":"remediation-ai","reason":"incident inc-a","status":"x"},
                            {"author":"remediation-ai","reason":"incident inc-b","status":"rejected"},
                            {"author":"someone","reason":"incident inc-c","status":"proposed"}])"});

  ASSERT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(proposedFor(), (std::vector<std::string>{"inc-b", "inc-c", "inc-d", "inc-dup"}));
  EXPECT_EQ(gathered, 4);
  EXPECT_EQ(mw.changes()[3]["planId"], "clean-disk");  // the first of the two

  // Now the middleware holds the proposals: nothing new, until an operator rejects one.
  ASSERT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(mw.changes().size(), 5u);  // inc-a has none in the list the middleware keeps
  EXPECT_EQ(proposedFor().back(), "inc-a");
  ASSERT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(mw.changes().size(), 5u);
  ASSERT_TRUE(mw.setChangeStatus(mw.changes()[1].value("id", ""), "rejected"));  // inc-c
  ASSERT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(proposedFor().back(), "inc-c");
  EXPECT_EQ(mw.changes().size(), 6u);
}

TEST_F(PiCycleTest, IncidentsWithoutAPlanAreLeftSilently) {
  mw.addIncident(incident("i1", "memory leak", diagnosed()));
  mw.addIncident(incident("i2", "HighCPU", diagnosed()));
  Json linked = incident("i3", "memory leak", diagnosed());
  linked["planId"] = "restart-web";
  mw.addIncident(linked);
  ASSERT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(proposedFor(), std::vector<std::string>{"i3"});
  EXPECT_EQ(gathered, 3);
}

TEST_F(PiCycleTest, AFailedPostEndsTheCycleAndLaterIncidentsWait) {
  mw.addIncident(incident("i1", "disk full", diagnosed()));
  mw.addIncident(incident("i2", "disk full", diagnosed()));
  // Only 201 is success; the answer's body is quoted.
  mw.script("POST", "/changes", Answer{200, R"({"ok":true})"});
  auto err = cycle();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), R"(POST /changes: 200 {"ok":true})");
  EXPECT_EQ(gathered, 1);
  EXPECT_EQ(posts(), 1u);

  mw.script("POST", "/changes", Answer{500, std::string(5000, 'x'), "text/plain"});
  err = cycle();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "POST /changes: 500 " + std::string(512, 'x') + "\u2026 (4488 more bytes)");

  // The next cycle starts from scratch.
  ASSERT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(proposedFor(), (std::vector<std::string>{"i1", "i2"}));
}

TEST_F(PiCycleTest, BadAnswersEndTheCycleWithAClearErrorAndNothingIsPosted) {
  mw.addIncident(incident("i1", "disk full", diagnosed()));
  const std::string diagnose = "/agent/" + creds.id + "/" + creds.token + "/diagnose";
  auto repeat = [](const std::string& item, std::size_t n, const std::string& sep = ",") {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + item;
    return out + "]";
  };
  struct Case {
    std::string route;  // path pattern
    Answer answer;
    std::string want;  // the error's text
  };
  const std::vector<Case> cases = {
      {".*/diagnose", Answer{500, "boom"}, "GET " + diagnose + ": 500 boom"},
      {".*/diagnose", Answer{200, "[{\"evidence\":[1]}]"},
       "GET " + diagnose +
           R"(: json: cannot unmarshal array into field "evidence" of type object)"},
      {".*/diagnose", Answer{200, R"([{"executionIds":[1]}])"},
       "GET " + diagnose +
           R"(: json: cannot unmarshal number into field "executionIds" of type )"
           "string"},
      {"/plans", Answer{200, "<html>"},
       "GET /plans: json: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"/plans", Answer{200, "{}"}, "GET /plans: json: cannot unmarshal object into a list"},
      {"/plans", Answer{200, R"([{"id":7}])"},
       R"(GET /plans: json: cannot unmarshal number into field "id" of type string)"},
      {"/plans", Answer{200, R"([{"steps":"a"}])"},
       R"(GET /plans: json: cannot unmarshal string into field "steps" of type []string)"},
      {"/plans", Answer{200, R"([{"enabled":"yes"}])"},
       R"(GET /plans: json: cannot unmarshal string into field "enabled" of type bool)"},
      {"/plans", Answer{200, R"([{"verifiedStreak":1.5}])"},
       R"(GET /plans: json: cannot unmarshal number into field "verifiedStreak" of type int64)"},
      {"/plans", Answer{404, ""}, "GET /plans: 404 "},
      {"/changes", Answer{200, "[1]"}, "GET /changes: json: cannot unmarshal number into a row"},
      {"/changes", Answer{200, R"([{"status":false}])"},
       R"(GET /changes: json: cannot unmarshal bool into field "status" of type string)"},
      {"/changes", Answer{200, repeat("null", kMaxListRows + 1)},
       "GET /changes: more than 100000 entries"},
      {"/plans", Answer{200, repeat("{}", kMaxListContainers)},
       "GET /plans: more than 400000 objects and arrays"},
      {"/plans", Answer{200, std::string(50 << 20, ' ')},
       "GET /plans: answer larger than 8388608 bytes"},
      {"/changes", Answer{502, std::string(1 << 20, '\x01')},
       "GET /changes: 502 " + std::string(512, '\x01') + "\u2026 (1048064 more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 80));
    mw.clearScripts();
    mw.script("GET", c.route, c.answer);
    auto err = cycle();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.want);
    EXPECT_FALSE(base::is(*err, mw::errEnrollmentDeleted()));
  }
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(gathered, 0);

  // Null lists and rows read as nothing; the cycle goes on with what it has.
  mw.clearScripts();
  mw.script("GET", "/plans", Answer{200, "null"});
  mw.script("GET", "/changes", Answer{200, "[null]"});
  EXPECT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(proposedFor(), std::vector<std::string>{"i1"});
}

TEST_F(PiCycleTest, ADeletedEnrollmentAndADownMiddlewareEndTheCycle) {
  client.Token = "not-the-token";
  auto err = cycle();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "GET /agent/" + creds.id + R"(/not-the-token/diagnose: 401 {"error":"unauthorized"})");
  EXPECT_TRUE(base::is(*err, mw::errEnrollmentDeleted()));

  // An agent of another identity is no proposer to the middleware.
  auto agent = mw.addAgent("host-a");
  client.AgentID = agent.id;
  client.Token = agent.token;
  err = cycle();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(
      err->message().starts_with("GET /agent/" + agent.id + "/" + agent.token + "/diagnose: 403 "))
      << err->message();

  mw.stop();
  err = cycle();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message().starts_with("Get \"" + client.ServerURL + "/agent/" + agent.id))
      << err->message();
}

TEST_F(PiCycleTest, TheModelPicksThePlanAndItsFailuresFallBackToScoring) {
  testing::FakeLLM model;
  testing::ScopedEnv env;
  const std::string key = "sk-test-4f1e0c9a77";
  env.set("VORNA_AI_API_KEY", key)
      .set("VORNA_AI_API_BASE", model.baseUrl() + "//")
      .set("VORNA_AI_MODEL", " test/model ")
      .unset("OPENROUTER_API_KEY");
  client.LLM = llmChooser(client);
  ASSERT_TRUE(client.LLM);
  model.answer({.body = testing::FakeLLM::withContent(
                    R"({"planId":"restart-web","reason":"the disk is not the cause"})")});
  mw.addIncident(incident("i1", "disk full", diagnosed()));
  ASSERT_EQ(cycle(), std::nullopt);
  ASSERT_EQ(mw.changes().size(), 1u);
  EXPECT_EQ(mw.changes()[0]["planId"], "restart-web");
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_TRUE(testing::isChatRequest(
      model.requests()[0], "test/model", key,
      {"alertName=disk full",
       R"(evidence={"incident":{"diagnostics":["disk 95%"]},"local":[{"command":"uptime",)"
       R"("exitCode":0,"output":"up 1 day"}]})",
       R"(plans=[{"id":"clean-disk","title":"Clean disk","steps":["rm -rf /tmp/cache"]},)"
       R"({"id":"restart-web","title":"Restart web","steps":[]}])",
       R"(Reply with JSON {"planId":"...","reason":"..."} only.)"}));

  // A failing model only means the scoring decides.
  model.answer({.status = 500, .body = "overloaded"});
  mw.addIncident(incident("i2", "disk full", diagnosed()));
  ASSERT_EQ(cycle(), std::nullopt);
  ASSERT_EQ(mw.changes().size(), 2u);
  EXPECT_EQ(mw.changes()[1]["planId"], "clean-disk");
  EXPECT_EQ(model.requests().size(), 2u);

  // The key went only to the model, in its header.
  for (const auto& r : mw.requests()) {
    EXPECT_EQ(r.path.find(key), std::string::npos);
    EXPECT_EQ(r.body.find(key), std::string::npos);
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(key), std::string::npos);
  }
  for (const auto& r : model.requests()) EXPECT_EQ(r.body.find(key), std::string::npos);
}

}  // namespace
}  // namespace vorna::pi
