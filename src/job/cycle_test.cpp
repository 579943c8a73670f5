#include "job/cycle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "devmw/pack.h"
#include "mw/mw.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "policy/policy.h"
#include "session/logf.h"
#include "support/agent_fixture.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_env.h"
#include "verify/verify.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;
using devmw::Answer;
using testing::childLine;

// A step that prints text and a line feed.
std::string say(const std::string& text) {
  return childLine({"line:" + text});
}

class CycleTest : public testing::AgentTest {
 protected:
  base::MaybeError cycle() { return Cycle(client, ctx, tmp.path()); }
  std::size_t count(const std::string& method, const std::string& re) {
    return mw.requestsMatching(method, re).size();
  }
  // The single result posted, checked to be for `id`.
  base::Json onlyResult(const std::string& id) {
    auto results = mw.results();
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) return base::Json::object();
    EXPECT_EQ(results[0]["executionId"], id);
    return results[0];
  }
  base::Json signedJob(base::Json extra = base::Json::object()) {
    base::Json job = {{"planId", "plan-1"},
                      {"planVersion", "v3"},
                      {"repositoryCommit", "abc123"},
                      {"planTitle", "Fix disk"},
                      {"steps", {say("hi")}}};
    for (auto& [k, v] : extra.items()) job[k] = v;
    return job;
  }
};

TEST_F(CycleTest, NoJobStillRelaysLogs) {
  client.logf("queued line");
  for (std::string body : {"{}", R"({"executionId":""})", "null"}) {
    mw.script("GET", ".*/job", Answer{200, body});
    EXPECT_FALSE(cycle()) << body;
    EXPECT_EQ(client.State(), "idle");
  }
  EXPECT_EQ(mw.logLines(creds.id), std::vector<std::string>{"queued line"});
  EXPECT_TRUE(client.Logs().empty());
  EXPECT_TRUE(mw.requestsMatching("GET", ".*/job")[0].path.ends_with("/job?wait=20"));
  client.Once = true;
  EXPECT_FALSE(cycle());
  EXPECT_TRUE(mw.requestsMatching("GET", ".*/job").back().path.ends_with("/job?wait=0"));
}

TEST_F(CycleTest, BadPollRepliesAreCycleErrorsWithoutRelay) {
  client.logf("kept");
  struct Case {
    Answer answer;
    std::string want;  // prefix of the error
  } cases[] = {
      {{204, ""}, "job: 204"},
      {{500, "oops"}, "job: 500"},
      {{200, ""}, "json: "},
      {{200, "not json"}, "json: "},
      {{200, "[1,2]"}, "json: cannot unmarshal array"},
      {{200, R"({"executionId": 5})"}, R"(json: cannot unmarshal number into field "executionId")"},
      // Without an id to answer to, a reply that does not decode stays the cycle's error.
      {{200, R"({"executionId":"","steps":"echo"})"}, "json: cannot unmarshal string"},
      {{200, R"({"executionId":["e"],"profile":[]})"}, "json: cannot unmarshal array"},
      // A cut answer is too large, never a decode error quoting megabytes of it.
      {{200, "{\"executionId\":\"" + std::string(10'000'000, 'x') + "\"}"},
       "job: answer larger than 8388608 bytes"},
      {{200, "{\"executionId\":\"" + std::string(7 << 20, 'x')}, "json: "},
      {{200, std::string("\x00\xff\x1b[2J{\"a\x80\":", 12) + std::string(1 << 20, '\x01')},
       "json: "},
  };
  for (const auto& c : cases) {
    mw.script("GET", ".*/job", c.answer);
    auto err = cycle();
    ASSERT_TRUE(err) << c.want;
    EXPECT_TRUE(err->message().starts_with(c.want)) << base::excerpt(err->message(), 200);
    EXPECT_LE(err->message().size(), 1024u);
  }
  EXPECT_TRUE(mw.logLines(creds.id).empty());
  EXPECT_TRUE(mw.results().empty());
  EXPECT_EQ(client.State(), "idle");
}

// A job the middleware handed over is answered for even when one of its fields has the wrong
// type: refused under its id, never run, never silently consumed.
TEST_F(CycleTest, JobsThatDoNotDecodeAreRefusedUnderTheirIds) {
  const std::string marker = tmp / "ran";
  const std::string step = childLine({"touch:" + marker});
  struct Case {
    base::Json job;
    std::string want;  // the refusal's message
  } cases[] = {
      {{{"executionId", "bad-os"}, {"steps", {step}}, {"requirements", {{"os", "windows"}}}},
       R"(json: cannot unmarshal string into field "os" of type []string)"},
      {{{"executionId", "bad-timeout"}, {"steps", {step}}, {"profile", {{"timeoutSeconds", "30"}}}},
       R"(json: cannot unmarshal string into field "timeoutSeconds" of type int64)"},
      {{{"executionId", "bad-steps"}, {"steps", step}},
       R"(json: cannot unmarshal string into field "steps" of type []string)"},
      {{{"executionId", "bad-envelope"}, {"steps", {step}}, {"envelope", {{"job", 5}}}},
       R"(json: cannot unmarshal number into field "job" of type string)"},
  };
  for (const auto& c : cases) {
    const std::string id = c.job["executionId"];
    SCOPED_TRACE(id);
    mw.script("GET", ".*/job", Answer{200, base::encodeJson(c.job)});
    EXPECT_FALSE(cycle());
    auto r = mw.results().back();
    EXPECT_EQ(r["executionId"], id);
    EXPECT_EQ(r["status"], "unsafe");
    ASSERT_EQ(r["steps"].size(), 1u);
    EXPECT_EQ(r["steps"][0]["id"], "job");
    EXPECT_EQ(r["steps"][0]["output"], c.want);
    EXPECT_NE(logText().find("(" + id + ") refused [job]: " + c.want), std::string::npos);
    EXPECT_EQ(client.State(), "idle");
  }
  EXPECT_EQ(mw.results().size(), std::size(cases));
  EXPECT_FALSE(platform::exists(marker));

  // Signed-only agents take an envelope's job whatever stands beside it, malformed or not.
  client.RequireSignature = true;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string text = base::encodeJson(base::Json{{"executionId", "env-ok"},
                                                       {"planId", "plan-1"},
                                                       {"planVersion", "v3"},
                                                       {"repositoryCommit", "abc123"},
                                                       {"issuedAt", now},
                                                       {"lease", {{"owner", "env-ok"}}},
                                                       {"steps", {say("hi")}}});
  base::Json outer = {
      {"executionId", "env-ok"},
      {"steps", step},
      {"envelope", {{"job", text}, {"signature", verify::SignEnvelope(text, creds.secret)}}}};
  mw.script("GET", ".*/job", Answer{200, base::encodeJson(outer)});
  EXPECT_FALSE(cycle());
  EXPECT_EQ(mw.results().back()["executionId"], "env-ok");
  EXPECT_EQ(mw.results().back()["steps"][0]["output"], "hi\n");
  // One whose envelope is forged is refused as any other.
  outer["executionId"] = "env-forged";
  outer["envelope"]["signature"] = std::string(64, 'a');
  mw.script("GET", ".*/job", Answer{200, base::encodeJson(outer)});
  EXPECT_FALSE(cycle());
  EXPECT_EQ(mw.results().back()["executionId"], "env-forged");
  EXPECT_EQ(mw.results().back()["steps"][0]["id"], "verify");
  EXPECT_FALSE(platform::exists(marker));
}

TEST_F(CycleTest, UnauthorisedPollMeansEnrollmentDeleted) {
  client.Token = "wrong-token";
  auto err = cycle();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(*err, vorna::mw::errEnrollmentDeleted()));
  EXPECT_EQ(err->message(), "job: this enrollment was deleted \u2014 re-enroll");
}

TEST_F(CycleTest, PlainJobRunsEveryStepAndReportsEach) {
  std::string id = mw.enqueueJob(creds.id, {{"planTitle", "Three"},
                                            {"steps",
                                             {say("one"), childLine({"line:two", "exit:3"}),
                                              "sudo whoami", "\"\"", childLine({"out:three"})}}});
  EXPECT_FALSE(cycle());
  auto steps = onlyResult(id)["steps"];
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_FALSE(onlyResult(id).contains("status"));
  EXPECT_EQ(steps[0]["id"], "step-0");
  EXPECT_EQ(steps[0]["output"], "one\n");
  EXPECT_EQ(steps[0]["exitCode"], 0);
  EXPECT_EQ(steps[1]["exitCode"], 3);
  EXPECT_EQ(steps[1]["output"], "two\n");
  EXPECT_EQ(steps[2]["exitCode"], 1);
  EXPECT_EQ(steps[2]["output"], "plan-initiated privilege escalation is forbidden: sudo ");
  EXPECT_EQ(steps[3]["exitCode"], 1);
  EXPECT_EQ(steps[3]["output"], "empty command");
  EXPECT_EQ(steps[4]["output"], "three");
  EXPECT_EQ(steps[4]["id"], "step-4");
  EXPECT_FALSE(steps[0].contains("timedOut"));
  EXPECT_EQ(count("POST", ".*/executions/" + id + "/start"), 1u);
  EXPECT_GE(count("GET", ".*/executions/" + id + "/status"), 1u);
  const std::string log = logText();
  EXPECT_NE(log.find("Job: Three (" + id + ")\n"), std::string::npos);
  const std::string& program = testing::testProgram();
  EXPECT_NE(log.find("  0: " + program + " (exit=0, "), std::string::npos);
  EXPECT_NE(log.find("  1: " + program + " (exit=3, "), std::string::npos);
  EXPECT_NE(log.find("  2: refused (exit=1, "), std::string::npos);
  EXPECT_NE(log.find("  3: empty command (exit=1, "), std::string::npos);
  EXPECT_NE(log.find("result posted: " + id), std::string::npos);
  EXPECT_EQ(client.State(), "idle");
  // The log lines of the job were relayed after the cycle.
  EXPECT_FALSE(mw.logLines(creds.id).empty());
}

// A step whose program is an escalation program, however it is spelled or wrapped, never runs;
// the job goes on with its next step.
TEST_F(CycleTest, EscalatingStepsAreRefusedAfterSplitting) {
  std::string id = mw.enqueueJob(
      creds.id, {{"steps", {"env 's'u\\do -n true", "nice -n 5 doas true", say("ok")}}});
  EXPECT_FALSE(cycle());
  auto steps = onlyResult(id)["steps"];
  ASSERT_EQ(steps.size(), 3u);
  const std::string p = "plan-initiated privilege escalation is forbidden: ";
  EXPECT_EQ(steps[0]["exitCode"], 1);
  EXPECT_EQ(steps[0]["output"], p + "program sudo");
  EXPECT_EQ(steps[1]["exitCode"], 1);
  EXPECT_EQ(steps[1]["output"], p + "program doas");
  EXPECT_EQ(steps[2]["output"], "ok\n");
  EXPECT_NE(logText().find("  1: refused (exit=1, "), std::string::npos);
}

TEST_F(CycleTest, StateIsRunningWhileTheJobIsHandled) {
  std::string id =
      mw.enqueueJob(creds.id, {{"steps", {childLine({})}}, {"requirements", {{"os", {"linux"}}}}});
  std::string seen;
  // Discovery runs for the requirement check while the job is handled, and for the report
  // after the cycle; a job without requirements needs only the report's.
  client.discover = [&] {
    seen += "|" + client.State();
    return snapshot;
  };
  EXPECT_FALSE(cycle());
  EXPECT_EQ(seen, "|running:" + id + "|idle");
  seen.clear();
  mw.enqueueJob(creds.id, {{"steps", {childLine({})}}});
  EXPECT_FALSE(cycle());
  EXPECT_EQ(seen, "|idle");
}

TEST_F(CycleTest, JobCancelledBeforeItArrivesRunsNoFurtherStep) {
  std::string marker = tmp / "second-ran";
  std::string id =
      mw.enqueueJob(creds.id, {{"steps", {childLine({"sleep"}), childLine({"touch:" + marker})}}});
  mw.cancelExecution(id);
  EXPECT_FALSE(cycle());
  EXPECT_TRUE(mw.results().empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_NE(logText().find("cancelled mid-run"), std::string::npos);
}

// Both signature forms: the envelope, and the field signature a middleware without envelopes
// sends.
TEST_F(CycleTest, SignedJobPassesEveryGateAndRuns) {
  for (bool envelopes : {true, false}) {
    SCOPED_TRACE(envelopes ? "envelope" : "field signature");
    mw.setEnvelopes(envelopes);
    const std::size_t before = mw.results().size();
    const std::size_t killBefore = count("GET", "/ops/kill");
    std::string id = mw.enqueueJob(creds.id, signedJob());
    EXPECT_FALSE(cycle());
    ASSERT_EQ(mw.results().size(), before + 1);
    EXPECT_EQ(mw.results().back()["executionId"], id);
    EXPECT_EQ(mw.results().back()["steps"][0]["output"], "hi\n");
    EXPECT_EQ(count("GET", "/ops/kill") - killBefore, 1u);
    // The same job again is a replay.
    auto job = signedJob();
    job["executionId"] = id;
    mw.enqueueJob(creds.id, job);
    EXPECT_FALSE(cycle());
    auto second = mw.results().back();
    EXPECT_EQ(second["status"], "unsafe");
    EXPECT_EQ(second["steps"][0]["id"], "verify");
    EXPECT_EQ(second["steps"][0]["output"], "replayed executionId");
  }
}

// The envelope's signature covers every byte of the job document: a document changed in any field
// that decides what runs is refused, and the reply's own fields beside the envelope never run.
TEST_F(CycleTest, EnvelopeCoversWhatRuns) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int serial = 0;
  auto document = [&](const std::string& id) {
    return base::Json{{"executionId", id},   {"planId", "plan-1"},
                      {"planVersion", "v3"}, {"repositoryCommit", "abc123"},
                      {"issuedAt", now},     {"lease", {{"owner", id}}},
                      {"steps", {say("hi")}}};
  };
  // Signs doc, lets edit change the signed text afterwards, and answers the next poll with it.
  auto deliver = [&](const base::Json& doc,
                     const std::function<void(std::string&, std::string&)>& edit,
                     base::Json outer = base::Json::object()) {
    std::string text = base::encodeJson(doc);
    std::string signature = verify::SignEnvelope(text, creds.secret);
    edit(text, signature);
    outer["executionId"] = doc["executionId"];
    outer["envelope"] = {{"job", text}, {"signature", signature}};
    mw.script("GET", ".*/job", Answer{200, base::encodeJson(outer)});
  };
  auto replace = [](std::string from, std::string to) {
    return [=](std::string& text, std::string&) {
      auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
  };
  const std::string marker = tmp / "outer-ran";
  struct Case {
    std::string name;
    base::Json extra;  // added to the document before signing
    std::function<void(std::string&, std::string&)> edit;
    std::string want;  // the refusal; empty: runs and says hi
  } cases[] = {
      {"steps", {}, replace("line:hi", "line:ho"), "bad signature"},
      {"planRepo", {}, replace(R"("steps")", R"("planRepo":true,"steps")"), "bad signature"},
      {"entrypoint",
       {{"runtime", {{"entrypoint", "bin/fix"}}}},
       replace("bin/fix", "bin/evil"),
       "bad signature"},
      {"allow-list",
       {{"requirements", {{"commands", {"df"}}}}},
       replace(R"(["df"])", R"([])"),
       "bad signature"},
      {"kind", {{"kind", "diagnostic"}}, replace("diagnostic", "remediate"), "bad signature"},
      {"host", {{"host", "web-1"}}, replace("web-1", "web-2"), "bad signature"},
      {"profile",
       {{"profile", {{"timeoutSeconds", 5}}}},
       replace(R"("timeoutSeconds":5)", R"("timeoutSeconds":50)"),
       "bad signature"},
      {"archive digest",
       {{"archiveSha256", std::string(64, 'a')}},
       replace(std::string(64, 'a'), std::string(64, 'b')),
       "bad signature"},
      {"upper-case signature",
       {},
       [](std::string&, std::string& sig) {
         for (auto& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "bad signature"},
      {"no signature",
       {},
       [](std::string&, std::string& sig) { sig.clear(); },
       "signature required"},
      {"repository job without digest",
       {{"planRepo", true}},
       [](std::string&, std::string&) {},
       "archiveSha256 required for a repository job"},
      {"digest in capitals",
       {{"planRepo", true}, {"archiveSha256", std::string(64, 'A')}},
       [](std::string&, std::string&) {},
       "archiveSha256 must be 64 lower-case hex digits"},
      {"floating commit",
       {{"repositoryCommit", "main"}},
       [](std::string&, std::string&) {},
       "refusing floating commit \"main\""},
      {"stale",
       {{"issuedAt", now - 3600 * 1000}},
       [](std::string&, std::string&) {},
       "stale issuedAt"},
      {"intact", {}, [](std::string&, std::string&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "env-" + std::to_string(++serial);
    base::Json doc = document(id);
    for (auto& [k, v] : c.extra.items()) doc[k] = v;
    // What a rewriting proxy would put beside the envelope: never looked at.
    deliver(doc, c.edit,
            {{"planRepo", false}, {"steps", {childLine({"touch:" + marker})}}, {"kind", "x"}});
    const std::size_t before = mw.results().size();
    EXPECT_FALSE(cycle());
    ASSERT_EQ(mw.results().size(), before + 1);
    const auto r = mw.results().back();
    EXPECT_EQ(r["executionId"], id);
    if (c.want.empty()) {
      EXPECT_EQ(r["steps"][0]["output"], "hi\n");
    } else {
      EXPECT_EQ(r["status"], "unsafe");
      EXPECT_EQ(r["steps"][0]["id"], "verify");
      EXPECT_EQ(r["steps"][0]["output"], c.want);
    }
  }
  EXPECT_FALSE(platform::exists(marker));

  // The reply's execution id is the one the result goes to: it must be the signed one.
  base::Json outer = {{"executionId", "env-other"}};
  {
    std::string text = base::encodeJson(document("env-signed"));
    outer["envelope"] = {{"job", text}, {"signature", verify::SignEnvelope(text, creds.secret)}};
  }
  mw.script("GET", ".*/job", Answer{200, base::encodeJson(outer)});
  EXPECT_FALSE(cycle());
  EXPECT_EQ(mw.results().back()["executionId"], "env-other");
  EXPECT_EQ(mw.results().back()["steps"][0]["output"],
            "signed job: executionId \"env-signed\" is not the reply's \"env-other\"");
}

TEST_F(CycleTest, GateRefusalsInTheirOrder) {
  // A program every host of its system has, for the allow-list case.
  const std::string shell = platform::hostOS() == "windows" ? "cmd" : "sh";
  struct Case {
    std::string name;
    base::Json job;
    bool sign;
    std::string secret;
    std::string status, category, message;
    std::size_t killRequests;  // every job that passes the signature gate asks once
  } cases[] = {
      {"no secret", signedJob(), true, "", "unsafe", "verify",
       "agent has no enroll secret; re-enroll", 0},
      {"bad signature", signedJob({{"signature", std::string(64, 'a')}, {"issuedAt", 1}}), false,
       creds.secret, "unsafe", "verify", "bad signature", 0},
      {"floating commit", signedJob({{"repositoryCommit", "main"}}), true, creds.secret, "unsafe",
       "verify", "refusing floating commit \"main\"", 0},
      {"lease owner case",
       signedJob({{"executionId", "exec-abc"}, {"lease", {{"owner", "EXEC-ABC"}}}}), true,
       creds.secret, "failed", "lease", "lease missing or owner mismatch", 1},
      {"allow-list",
       {{"steps", {shell + " ok"}},
        {"runtime", {{"entrypoint", "/opt/evil --x"}}},
        {"requirements", {{"commands", {shell}}}}},
       false,
       creds.secret,
       "unsafe",
       "policy",
       "command not allowed: evil",
       1},
      {"empty",
       {{"planTitle", "nothing"}},
       false,
       creds.secret,
       "failed",
       "empty",
       "job has no steps, runtime.entrypoint, or planRepo",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t killBefore = count("GET", "/ops/kill");
    std::size_t before = mw.results().size();
    client.Secret = c.secret;
    std::string id = mw.enqueueJob(creds.id, c.job, c.sign);
    EXPECT_FALSE(cycle());
    auto results = mw.results();
    ASSERT_EQ(results.size(), before + 1);
    const auto& r = results.back();
    EXPECT_EQ(r["executionId"], id);
    EXPECT_EQ(r["status"], c.status);
    ASSERT_EQ(r["steps"].size(), 1u);
    EXPECT_EQ(r["steps"][0]["id"], c.category);
    EXPECT_EQ(r["steps"][0]["exitCode"], 1);
    EXPECT_EQ(r["steps"][0]["output"], c.message);
    EXPECT_EQ(r["steps"][0]["durationMs"], 0);
    EXPECT_EQ(count("GET", "/ops/kill") - killBefore, c.killRequests);
    EXPECT_EQ(count("POST", ".*/executions/" + id + "/start"), 0u);
    EXPECT_NE(logText().find("refused [" + c.category + "]: " + c.message), std::string::npos);
  }
}

// Another agent on the fixture's state directory (a restart, or `run -once` beside the service).
void sameDirectory(const Client& from, Client& to, std::ostream& log) {
  to.ServerURL = from.ServerURL;
  to.AgentID = from.AgentID;
  to.Token = from.Token;
  to.Secret = from.Secret;
  to.Hostname = from.Hostname;
  to.StateDir = from.StateDir;
  to.sleeper = from.sleeper;
  to.errOut = &log;
  to.discover = from.discover;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A restart does not forget which jobs ran: the replay set is kept in the state directory.
TEST_F(CycleTest, ReplayIsRefusedAfterARestart) {
  auto job = signedJob({{"executionId", "exec-once"}, {"issuedAt", nowMs()}});
  mw.enqueueJob(creds.id, job);
  EXPECT_FALSE(cycle());
  ASSERT_EQ(onlyResult("exec-once")["steps"][0]["output"], "hi\n");
  EXPECT_TRUE(platform::isOwnerOnly(tmp / "state/replay.json"));

  Client restarted;
  sameDirectory(client, restarted, log.stream());
  mw.enqueueJob(creds.id, job);
  EXPECT_FALSE(Cycle(restarted, ctx, tmp.path()));
  auto results = mw.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["steps"][0]["id"], "verify");
  EXPECT_EQ(results[1]["steps"][0]["output"], "replayed executionId");
}

// Two agents on one state directory, both running: a job one of them ran is a replay to the other,
// whichever ran it, in both signature forms.
TEST_F(CycleTest, AgentsSharingAStateDirectoryReplayToEachOther) {
  Client once;
  sameDirectory(client, once, log.stream());
  for (bool envelopes : {true, false}) {
    SCOPED_TRACE(envelopes ? "envelope" : "field signature");
    mw.setEnvelopes(envelopes);
    for (auto [first, second] : {std::pair{&client, &once}, std::pair{&once, &client}}) {
      const std::size_t before = mw.results().size();
      // Each has checked a signed job of its own already.
      mw.enqueueJob(creds.id, signedJob());
      EXPECT_FALSE(Cycle(*second, ctx, tmp.path()));
      const std::string id = mw.enqueueJob(creds.id, signedJob());
      EXPECT_FALSE(Cycle(*first, ctx, tmp.path()));
      auto job = signedJob();
      job["executionId"] = id;
      mw.enqueueJob(creds.id, job);
      EXPECT_FALSE(Cycle(*second, ctx, tmp.path()));
      auto results = mw.results();
      ASSERT_EQ(results.size(), before + 3);
      EXPECT_EQ(results[before + 1]["steps"][0]["output"], "hi\n");
      EXPECT_EQ(results[before + 2]["executionId"], id);
      EXPECT_EQ(results[before + 2]["status"], "unsafe");
      EXPECT_EQ(results[before + 2]["steps"][0]["output"], "replayed executionId");
    }
  }
}

// A damaged replay file cannot tell which jobs ran: a signed job that it could have held is
// refused, the file is replaced, and jobs without a signature still run.
TEST_F(CycleTest, DamagedReplayFileRefusesTheJobsItCouldHaveHeld) {
  ASSERT_FALSE(platform::mkdirAll(tmp / "state"));
  testing::writeText(tmp / "state/replay.json", "{\"executionIds\":[1,2");
  std::string id = mw.enqueueJob(creds.id, signedJob());
  EXPECT_FALSE(cycle());
  auto r = onlyResult(id);
  EXPECT_EQ(r["status"], "unsafe");
  const std::string why = r["steps"][0]["output"].get<std::string>();
  EXPECT_TRUE(
      why.starts_with("replay set: replay file " + (tmp / "state/replay.json") + ": json: "))
      << why;
  EXPECT_NE(why.find("; replaced, and signed jobs issued up to "), std::string::npos) << why;
  EXPECT_EQ(count("POST", ".*/executions/" + id + "/start"), 0u);
  EXPECT_NE(testing::readText(tmp / "state/replay.json").find("\"damagedAt\":"), std::string::npos);

  const std::string next = mw.enqueueJob(creds.id, signedJob());
  EXPECT_FALSE(cycle());
  EXPECT_TRUE(mw.results().back()["steps"][0]["output"].get<std::string>().starts_with(
      "replay set: refusing a signed job issued up to "));
  EXPECT_EQ(mw.results().back()["executionId"], next);
  const std::string plain = mw.enqueueJob(creds.id, {{"steps", {say("plain")}}});
  EXPECT_FALSE(cycle());
  EXPECT_EQ(mw.results().back()["steps"][0]["output"], "plain\n");
}

// An allow-list entry with a directory admits the program at that path, not another program of
// the same name in the working directory.
TEST_F(CycleTest, AllowListPathEntriesRefuseLookalikes) {
  const std::string& program = testing::testProgram();
  const std::string name = policy::baseName(program);
  testing::ScopedEnv env;
  env.set("PATH", platform::dirName(program));
  ASSERT_EQ(testing::writeChildProgram(tmp / name, {"exit:0"}), "");
  const std::string helper = tmp / testing::programFileName("tools/helper");
  std::filesystem::create_directories(platform::fsPath(tmp / "tools"));
  ASSERT_EQ(testing::writeChildProgram(helper, {"exit:0"}), "");
  const base::Json requirements = {{"commands", {helper, program}}};
  const std::string flag(testing::kChildFlag);
  std::string refused = mw.enqueueJob(
      creds.id,
      {{"steps", {testing::commandLine({name, flag}), testing::commandLine({"./" + name, flag})}},
       {"requirements", requirements}});
  EXPECT_FALSE(cycle());
  auto r = mw.results().back();
  EXPECT_EQ(r["executionId"], refused);
  EXPECT_EQ(r["status"], "unsafe");
  EXPECT_EQ(r["steps"][0]["id"], "policy");
  EXPECT_EQ(r["steps"][0]["output"], "command not allowed: " + name);

  std::string ran = mw.enqueueJob(
      creds.id, {{"steps", {testing::commandLine({name, flag}), testing::commandLine({helper})}},
                 {"requirements", requirements}});
  EXPECT_FALSE(cycle());
  r = mw.results().back();
  EXPECT_EQ(r["executionId"], ran);
  EXPECT_EQ(r["steps"][0]["exitCode"], 0);
  EXPECT_EQ(r["steps"][1]["exitCode"], 0);
}

// With signatures required, a job without a valid signature is refused before anything else;
// signed jobs run as before.
TEST_F(CycleTest, RequiredSignatureRefusesUnsignedJobs) {
  client.RequireSignature = true;
  const std::string envelopeRequired =
      "signed envelope required: this agent runs only jobs whose signature covers what they run";
  struct Case {
    std::string name;
    base::Json job;
    bool sign;
    std::string secret, want;  // want empty: runs
    bool envelopes = true;     // whether the middleware sends them
  } cases[] = {
      {"plain",
       {{"steps", {say("hi")}}},
       false,
       creds.secret,
       "signature required: this agent runs signed jobs only"},
      {"plan without signature", signedJob(), false, creds.secret,
       "signature required: this agent runs signed jobs only"},
      // The field signature covers the plan's identity only: valid or not, it will not do.
      {"field signature", signedJob(), true, creds.secret, envelopeRequired, false},
      {"bad field signature", signedJob({{"signature", std::string(64, 'a')}}), false, creds.secret,
       envelopeRequired},
      {"field signature without plan",
       {{"steps", {say("hi")}}, {"signature", std::string(64, 'a')}},
       false,
       creds.secret,
       envelopeRequired},
      {"no secret", {{"steps", {say("hi")}}}, false, "", "agent has no enroll secret; re-enroll"},
      {"signed", signedJob(), true, creds.secret, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.Secret = c.secret;
    mw.setEnvelopes(c.envelopes);
    std::size_t killBefore = count("GET", "/ops/kill");
    std::string id = mw.enqueueJob(creds.id, c.job, c.sign);
    EXPECT_FALSE(cycle());
    auto r = mw.results().back();
    EXPECT_EQ(r["executionId"], id);
    if (c.want.empty()) {
      EXPECT_EQ(r["steps"][0]["output"], "hi\n");
      continue;
    }
    EXPECT_EQ(r["status"], "unsafe");
    EXPECT_EQ(r["steps"][0]["id"], "verify");
    EXPECT_EQ(r["steps"][0]["output"], c.want);
    EXPECT_EQ(count("GET", "/ops/kill"), killBefore);
  }
}

TEST_F(CycleTest, CommitWithoutPlanVersionSkipsKillSwitchAndLease) {
  auto job = signedJob();
  job.erase("planVersion");
  std::string id = mw.enqueueJob(creds.id, job);
  EXPECT_FALSE(cycle());
  // Signature-checked (the plan version is part of the identity) but never asks the kill switch.
  EXPECT_EQ(onlyResult(id)["steps"][0]["output"], "plan id and version required");
  EXPECT_EQ(count("GET", "/ops/kill"), 0u);
}

TEST_F(CycleTest, KillSwitchBlocksAndFailsClosed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    base::Json extra;
    std::string reason;  // empty: runs
  } cases[] = {
      {"global",
       [&] {
         mw.setKill({{"global", true}});
       },
       base::Json::object(), "kill switch"},
      {"plan in upper case",
       [&] {
         mw.setKill({{"plans", {"PLAN-1"}}});
       },
       base::Json::object(), "kill switch"},
      {"own host",
       [&] {
         mw.setKill({{"hosts", {"TEST-HOST"}}});
       },
       base::Json::object(), "kill switch"},
      {"own host listed, job names another",
       [&] {
         mw.setKill({{"hosts", {"test-host"}}});
       },
       {{"host", "other-host"}},
       "kill switch"},
      {"neither host listed",
       [&] {
         mw.setKill({{"hosts", {"third-host"}}});
       },
       {{"host", "other-host"}},
       ""},
      {"job host named",
       [&] {
         mw.setKill({{"hosts", {"other-host"}}});
       },
       {{"host", "Other-Host"}},
       "kill switch"},
      {"rules only",
       [&] {
         mw.setKill({{"rules", {"anything"}}});
       },
       base::Json::object(), ""},
      {"503",
       [&] {
         mw.script("GET", "/ops/kill", Answer{503, "{}"});
       },
       base::Json::object(), "kill switch unreachable (503)"},
      {"bad json",
       [&] {
         mw.script("GET", "/ops/kill", Answer{200, "{nope"});
       },
       base::Json::object(), "kill switch unreachable"},
      {"wrong type",
       [&] {
         mw.script("GET", "/ops/kill", Answer{200, R"({"global":"yes"})"});
       },
       base::Json::object(), R"(kill switch answer malformed: "global" is string, not bool)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mw.setKill(base::Json::object());
    c.arrange();
    std::size_t before = mw.results().size();
    std::string id = mw.enqueueJob(creds.id, signedJob(c.extra));
    EXPECT_FALSE(cycle());
    auto r = mw.results();
    ASSERT_EQ(r.size(), before + 1);
    if (c.reason.empty()) {
      EXPECT_EQ(r.back()["steps"][0]["id"], "step-0");
      continue;
    }
    EXPECT_EQ(r.back()["status"], "unsafe");
    EXPECT_EQ(r.back()["steps"][0]["id"], "kill");
    EXPECT_EQ(r.back()["steps"][0]["output"], c.reason);
    // Shown on the console and relayed as every other refusal is.
    EXPECT_NE(logText().find("(" + id + ") refused [kill]: " + c.reason + "\n"), std::string::npos);
    EXPECT_EQ(count("POST", ".*/executions/" + id + "/start"), 0u);
  }
}

// Answers are read the way the middleware's own decoder reads them (keys in any letter case), and
// anything that is not an object of the expected shape blocks.
TEST_F(CycleTest, KillSwitchAnswerShapes) {
  const std::string malformed = "kill switch answer malformed: ";
  struct Case {
    std::string body;
    std::string reason;  // empty: runs
  } cases[] = {
      {"null", malformed + "null, not an object"},
      {"[]", malformed + "array, not an object"},
      {R"("off")", malformed + "string, not an object"},
      {"0", malformed + "number, not an object"},
      {R"({"plans":"plan-1"})", malformed + R"("plans" is string, not a list of strings)"},
      {R"({"hosts":[1]})", malformed + R"("hosts" holds number, not only strings)"},
      {R"({"rules":{}})", malformed + R"("rules" is object, not a list of strings)"},
      {R"({"GLOBAL":true})", "kill switch"},
      {R"({"Plans":["plan-1"]})", "kill switch"},
      {"{\"ho\xc5\xbfts\":[\"test-host\"]}", "kill switch"},  // LONG S folds to s
      {R"({"global":true,"Global":false})", "kill switch"},
      {R"({"Global":false,"global":true})", "kill switch"},
      {R"({"global":null,"plans":null,"hosts":[null],"other":1})", ""},
      {R"({"globalx":true,"plan":["plan-1"]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    mw.script("GET", "/ops/kill", Answer{200, c.body});
    std::size_t before = mw.results().size();
    mw.enqueueJob(creds.id, signedJob());
    EXPECT_FALSE(cycle());
    auto r = mw.results();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back()["steps"][0]["id"], c.reason.empty() ? "step-0" : "kill");
    if (!c.reason.empty()) {
      EXPECT_EQ(r.back()["steps"][0]["output"], c.reason);
    }
  }
}

// The global switch and a switch that cannot be read stop unsigned jobs too; the plan and host
// lists apply to jobs with a plan version only.
TEST_F(CycleTest, KillSwitchStopsUnsignedJobs) {
  struct Case {
    std::string name;
    Answer answer;
    std::string reason;  // empty: runs
  } cases[] = {
      {"global", {200, R"({"global":true})"}, "kill switch"},
      {"503", {503, "{}"}, "kill switch unreachable (503)"},
      {"null", {200, "null"}, "kill switch answer malformed: null, not an object"},
      {"lists", {200, R"({"plans":["plan-1"],"hosts":["test-host"]})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mw.script("GET", "/ops/kill", c.answer);
    std::size_t before = mw.results().size();
    std::string id = mw.enqueueJob(creds.id, {{"planId", "plan-1"}, {"steps", {say("hi")}}}, false);
    EXPECT_FALSE(cycle());
    auto r = mw.results();
    ASSERT_EQ(r.size(), before + 1);
    if (c.reason.empty()) {
      EXPECT_EQ(r.back()["steps"][0]["output"], "hi\n");
      continue;
    }
    EXPECT_EQ(r.back()["status"], "unsafe");
    EXPECT_EQ(r.back()["steps"][0]["id"], "kill");
    EXPECT_EQ(r.back()["steps"][0]["output"], c.reason);
    // Shown on the console and relayed as every other refusal is.
    EXPECT_NE(logText().find("(" + id + ") refused [kill]: " + c.reason + "\n"), std::string::npos);
    EXPECT_EQ(count("POST", ".*/executions/" + id + "/start"), 0u);
  }
}

// A step whose program cannot start keeps exit -1 (1 for a workflow step) and no output in the
// result; the log says which step did not start and why.
TEST_F(CycleTest, StepsThatDoNotStartAreLogged) {
  const std::string empty = tmp / "empty-path";
  ASSERT_FALSE(platform::mkdirAll(empty));
  ASSERT_FALSE(platform::mkdirAll(tmp / "bin"));
  const std::string plans = tmp / "plan-src";
  ASSERT_FALSE(platform::mkdirAll(plans));
  testing::writeText(platform::joinPath(plans, "vorna.yaml"),
                     "version: 2\nname: x\nsteps:\n  - id: first\n    run: echo hi\n");
  auto packed = devmw::packDirectory(plans);
  ASSERT_TRUE(packed) << packed.error().message();
  mw.setArchive("plan-w", std::move(*packed));
  struct Case {
    std::string name;
    base::Json job;
    std::string workdir;
    std::string path;   // PATH while the job runs; empty: as it is
    std::string step;   // the step named
    std::string named;  // what the reason names
    std::int64_t exitCode;
  } cases[] = {
      {"program not found",
       {{"steps", {"vorna-no-such-program-7f3a --x"}}},
       tmp.path(),
       "",
       "step-0",
       "vorna-no-such-program-7f3a",
       -1},
      {"working directory missing",
       {{"steps", {say("hi")}}},
       tmp / "gone",
       "",
       "step-0",
       "chdir",
       -1},
      {"entrypoint missing",
       {{"runtime", {{"entrypoint", "bin/missing-entry"}}}},
       tmp.path(),
       "",
       "precheck",
       "missing-entry",
       -1},
      {"workflow step without sh",
       {{"planId", "plan-w"},
        {"planVersion", "v1"},
        {"repositoryCommit", "c1"},
        {"planRepo", true}},
       tmp.path(),
       empty,
       "first",
       "sh",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    if (!c.path.empty()) env.set("PATH", c.path);
    const std::size_t before = mw.results().size();
    mw.enqueueJob(creds.id, c.job);
    EXPECT_FALSE(Cycle(client, ctx, c.workdir));
    auto results = mw.results();
    ASSERT_EQ(results.size(), before + 1);
    const auto& step = results.back()["steps"][0];
    EXPECT_EQ(step["id"], c.step);
    EXPECT_EQ(step["exitCode"], c.exitCode);
    EXPECT_EQ(step["output"], "");
    const std::string log = logText();
    const std::string prefix = "step " + c.step + " did not start: ";
    const auto at = log.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string why = log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
    EXPECT_NE(base::asciiLower(why).find(c.named), std::string::npos) << why;
  }
}

TEST_F(CycleTest, RequirementsAreCheckedAgainstTheOverlaidSnapshot) {
  base::Json job = {{"steps", {say("ran")}}, {"requirements", {{"capabilities", {"docker"}}}}};
  std::string refused = mw.enqueueJob(creds.id, job);
  EXPECT_FALSE(cycle());
  EXPECT_EQ(onlyResult(refused)["status"], "failed");
  EXPECT_EQ(onlyResult(refused)["steps"][0]["id"], "requirements");
  EXPECT_EQ(onlyResult(refused)["steps"][0]["output"], "missing capability docker");

  testing::writeText(tmp / "caps.json", R"({"capabilities": ["docker"]})");
  client.CapsPath = tmp / "caps.json";
  std::string ran = mw.enqueueJob(creds.id, job);
  EXPECT_FALSE(cycle());
  EXPECT_EQ(mw.results().back()["executionId"], ran);
  EXPECT_EQ(mw.results().back()["steps"][0]["output"], "ran\n");
  // The report after the cycle carries the overlaid words, "workflow_v2" appended.
  auto reports = mw.capabilityReports(creds.id);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()["capabilities"], base::Json({"docker", "workflow_v2"}));
}

TEST_F(CycleTest, CancelledJobStopsItsStepAndPostsNothing) {
  std::string marker = tmp / "third-ran";
  std::string id = mw.enqueueJob(
      creds.id, {{"planTitle", "Long"},
                 {"steps", {childLine({}), childLine({"sleep"}), childLine({"touch:" + marker})}},
                 {"profile", {{"timeoutSeconds", 300}}}});
  auto canceller = cancelOnceWatched(id);
  // The watcher asks every 5 s; the sleeping step is stopped by the second answer.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(cycle());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  EXPECT_TRUE(mw.results().empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_NE(logText().find("Job: Long (" + id + ") cancelled mid-run\n"), std::string::npos);
  EXPECT_EQ(client.State(), "idle");
}

}  // namespace
}  // namespace vorna::agent
