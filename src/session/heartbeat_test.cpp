#include "session/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/version.h"
#include "mw/mw.h"
#include "session/logf.h"
#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;
using devmw::Answer;
using Waits = std::vector<base::Duration>;

class HeartbeatTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Offers in these tests are never acted on unless a test says so.
    env.unset("INVOCATION_ID").unset("VORNA_UPDATE_ALLOW_UNSUPERVISED");
  }

  // Runs the task with a fresh sleeper until it ends by itself or has waited n times.
  void runFor(std::size_t n, std::chrono::nanoseconds interval) {
    sleeper = std::make_shared<testing::RecordingSleeper>();
    client.sleeper = sleeper;
    auto live = ctx.withCancel();
    sleeper->stopAfter(n, [live] { live.cancel(); });
    heartbeatLoop(live, client, interval);
  }

  std::vector<devmw::RecordedRequest> beats() const {
    return mw.requestsMatching("POST", ".*/heartbeat");
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string bodyWith(const std::string& status, const std::string& updateErr = "") const {
    std::string body = R"({"status":")" + status + R"(","version":")" +
                       std::string(base::Version()) + R"(","hostname":"test-host")";
    if (!updateErr.empty()) body += R"(,"updateError":")" + updateErr + "\"";
    return body + "}";
  }

  testing::ScopedEnv env;
};

TEST_F(HeartbeatTest, WaitsFollowTheIntervalAndTheBackOff) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds interval;
    std::vector<int> answers;  // per beat; the last one repeats
    Waits want;
    std::size_t beats;  // the last wait ends the run, so no beat follows it
  };
  const std::vector<Case> cases = {
      {"failures double up to the cap", 10s, {503}, {10s, 10s, 20s, 40s, 60s, 60s}, 6},
      {"45 s reaches the cap at once", 45s, {503}, {45s, 45s, 60s, 60s}, 4},
      {"a long interval alternates with the cap", 90s, {503}, {90s, 90s, 60s, 90s, 60s}, 5},
      {"one success returns to the interval",
       10s,
       {503, 503, 503, 200, 503},
       {10s, 10s, 20s, 10s, 10s},
       5},
      {"steady successes", 10s, {200}, {10s, 10s, 10s}, 3},
      {"a deleted enrollment ends the task", 10s, {200, 503, 401}, {10s, 10s}, 3},
      // A period that truncates to nothing still paces the beats.
      {"a nanosecond interval", 1ns, {200}, {1ms, 1ms}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mw.clearScripts();
    const auto before = beats().size();
    for (std::size_t i = 0; i + 1 < c.answers.size(); ++i) {
      mw.script("POST", ".*/heartbeat", Answer{c.answers[i], "{}"}, 1);
    }
    mw.script("POST", ".*/heartbeat", Answer{c.answers.back(), "{}"}, -1);
    // A safety stop a few waits after the expected end, so a wrong schedule cannot run forever.
    runFor(c.want.size() + (c.answers.back() == 401 ? 3 : 0), c.interval);
    EXPECT_EQ(sleeper->waits(), c.want);
    EXPECT_EQ(beats().size() - before, c.beats);
  }
}

TEST_F(HeartbeatTest, FirstBeatIsIdleAndLaterBeatsCarryTheState) {
  for (std::string updateErr : {"", "manual update required"}) {
    SCOPED_TRACE(updateErr);
    client.setUpdateError(updateErr);
    client.setState("running:exec-1");
    const auto before = beats().size();
    runFor(2, 30s);
    const auto got = beats();
    ASSERT_EQ(got.size() - before, 2u);
    EXPECT_EQ(got[before].body, bodyWith("idle", updateErr));
    EXPECT_EQ(got[before + 1].body, bodyWith("running:exec-1", updateErr));
    EXPECT_EQ(got[before].header("Content-Type"), "application/json");
    EXPECT_EQ(got[before].target_path, "/agent/" + creds.id + "/" + creds.token + "/heartbeat");
  }
}

TEST_F(HeartbeatTest, DeletedEnrollmentOnTheFirstBeatEndsBeforeAnyWait) {
  mw.script("POST", ".*/heartbeat", Answer{401, ""}, -1);
  heartbeatLoop(ctx, client, 10s);
  EXPECT_TRUE(sleeper->waits().empty());
  EXPECT_EQ(logText(), "heartbeat: heartbeat: this enrollment was deleted \u2014 re-enroll\n");
  EXPECT_TRUE(client.Logs().empty());  // not relayed

  auto err = Heartbeat(client, ctx, "idle");
  ASSERT_FALSE(err);
  EXPECT_TRUE(base::is(err.error(), vorna::mw::errEnrollmentDeleted()));
}

enum class Failure { Status, Transport, NotEnrolled };

class HeartbeatErrorLineTest : public HeartbeatTest,
                               public ::testing::WithParamInterface<Failure> {};

TEST_P(HeartbeatErrorLineTest, NamesTheCauseWithTheTokenMasked) {
  std::string prefix;
  switch (GetParam()) {
    case Failure::Status:  // the beat's own prefix comes on top of the task's
      mw.script("POST", ".*/heartbeat", Answer{503, "{}"}, -1);
      prefix = "heartbeat: heartbeat: 503";
      break;
    case Failure::Transport:
      mw.stop();
      prefix =
          "heartbeat: Post \"" + mw.baseUrl() + "/agent/" + creds.id + "/[REDACTED]/heartbeat\": ";
      break;
    case Failure::NotEnrolled:
      client.Token.clear();
      prefix = "heartbeat: not enrolled";
      break;
  }
  runFor(2, 10s);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u) << logText();
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_EQ(line.find(creds.token), std::string::npos) << line;
  }
  EXPECT_TRUE(client.Logs().empty());  // written, not relayed
  EXPECT_EQ(sleeper->waits(), (Waits{10s, 10s}));
}

INSTANTIATE_TEST_SUITE_P(Failures, HeartbeatErrorLineTest,
                         ::testing::Values(Failure::Status, Failure::Transport,
                                           Failure::NotEnrolled),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case Failure::Status:
                               return "Status";
                             case Failure::Transport:
                               return "Transport";
                             case Failure::NotEnrolled:
                               return "NotEnrolled";
                           }
                           return "Unknown";
                         });

TEST_F(HeartbeatTest, CancelDuringABeatIsReportedOnceThenTheTaskEnds) {
  mw.script("POST", ".*/heartbeat", Answer{200, "{}", "application/json", 60s}, -1);
  auto live = ctx.withCancel();
  std::jthread task([&] { heartbeatLoop(live, client, 10s); });
  ASSERT_TRUE(mw.waitForRequests([](const auto& reqs) { return !reqs.empty(); }, 30s));
  live.cancel();
  task.join();
  EXPECT_EQ(logText(), "heartbeat: Post \"" + mw.baseUrl() + "/agent/" + creds.id +
                           "/[REDACTED]/heartbeat\": context canceled\n");
  EXPECT_EQ(beats().size(), 1u);
}

TEST_F(HeartbeatTest, TrailingSlashOfTheServerIsKept) {
  client.ServerURL += "/";
  mw.script("POST", ".*/heartbeat", Answer{200, "{}"}, -1);
  ASSERT_TRUE(Heartbeat(client, ctx, "idle"));
  ASSERT_EQ(beats().size(), 1u);
  EXPECT_EQ(beats()[0].target_path, "//agent/" + creds.id + "/" + creds.token + "/heartbeat");
}

TEST_F(HeartbeatTest, AnswerBodyIsReadUpToOneMebibyte) {
  // A complete document of exactly the limit decodes; one byte more is cut and does not.
  for (std::size_t size : {kMaxHeartbeatBody, kMaxHeartbeatBody + 1}) {
    SCOPED_TRACE(size);
    const std::string head = R"({"update":{"version":"v9"},"pad":")";
    std::string body = head + std::string(size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), size);
    mw.clearScripts();
    mw.script("POST", ".*/heartbeat", Answer{200, body}, 1);
    auto resp = Heartbeat(client, ctx, "idle");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Update.has_value(), size == kMaxHeartbeatBody);
    EXPECT_TRUE(resp->OK);
  }
}

// The task shares the client with the poll loop: state changes and log lines from another thread
// while offers are refused and recorded (run under ThreadSanitizer).
TEST_F(HeartbeatTest, RunsBesideThePollLoop) {
  env.set("INVOCATION_ID", "unit");
  mw.script("POST", ".*/heartbeat", Answer{200, R"({"update":{"version":"v9"}})"}, -1);
  auto live = ctx.withCancel();
  sleeper->stopAfter(20, [live] { live.cancel(); });
  std::jthread task([&] { heartbeatLoop(live, client, 1s); });
  for (int i = 0; !live.done(); ++i) {
    client.setState(i % 2 ? "idle" : "running:exec-" + std::to_string(i));
    client.logf("cycle {}", i);
  }
  task.join();
  const auto got = beats();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].body.find("updateError"), std::string::npos);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_NE(got[i].body.find(R"("updateError":")"), std::string::npos) << got[i].body;
  }
  const std::string last = client.peekUpdateError();
  EXPECT_TRUE(last == "manual update required" || last.starts_with("not idle (running:exec-"))
      << last;
}

TEST(ParseHeartbeatBody, DecodesOrFallsBackToAPlainAcknowledgement) {
  struct Case {
    const char* body;
    bool ok;
    std::string lastSeen, desired;
    std::optional<std::string> offer;
  };
  const std::vector<Case> cases = {
      {"", true, "", "", std::nullopt},
      {" \n\t ", true, "", "", std::nullopt},
      {"not json", true, "", "", std::nullopt},
      {"null", true, "", "", std::nullopt},
      {"[1]", true, "", "", std::nullopt},
      {R"({"ok":false})", false, "", "", std::nullopt},
      {R"({"lastSeen":"2024-05-01T10:00:00Z","desiredVersion":"v0.3.0","update":null})", true,
       "2024-05-01T10:00:00Z", "v0.3.0", std::nullopt},
      {R"({"ok":true,"update":{"version":"v0.3.0"},"extra":1})", true, "", "", "v0.3.0"},
      // A decoding error drops everything decoded before it, the offer included.
      {R"({"ok":false,"desiredVersion":"v1","update":{"version":"v2","size":"big"}})", true, "", "",
       std::nullopt},
      {R"({"desiredVersion":"v1","update":"v2"})", true, "", "", std::nullopt},
      {R"({"update":{"version":"v2"})", true, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HeartbeatResp r = parseHeartbeatBody(c.body);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.LastSeen, c.lastSeen);
    EXPECT_EQ(r.DesiredVersion, c.desired);
    EXPECT_EQ(r.Update ? std::optional(r.Update->Version) : std::nullopt, c.offer);
  }
}

TEST(ParseHeartbeatBody, ReadsEveryOfferField) {
  auto r = parseHeartbeatBody(
      R"({"update":{"version":"v0.3.0","os":"linux","arch":"amd64","filename":"vorna-agent",)"
      R"("sha256":"ab12","size":9007199254740993,"url":"https://example.test/a"}})");
  ASSERT_TRUE(r.Update);
  EXPECT_EQ(r.Update->Version, "v0.3.0");
  EXPECT_EQ(r.Update->OS, "linux");
  EXPECT_EQ(r.Update->Arch, "amd64");
  EXPECT_EQ(r.Update->Filename, "vorna-agent");
  EXPECT_EQ(r.Update->Sha256, "ab12");
  EXPECT_EQ(r.Update->Size, 9007199254740993);
  EXPECT_EQ(r.Update->URL, "https://example.test/a");
}

}  // namespace
}  // namespace vorna::agent
