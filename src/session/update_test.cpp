/*
 * Tests the path of an update offer from the middleware's answer to the log and the next
 * heartbeat, and the update check with its failures. The HTTP tests run the real client against a
 * scripted middleware and then look at the requests it received. Supervision depends on two
 * environment variables, so the tests control both and set them anew for each case. Tests that
 * loop over cases with a Client build a new one each turn, because it remembers logged versions,
 * log lines and the failure text.
 */
#include "session/update.h"

#include <gtest/gtest.h>

#include "mw/mw.h"
#include "net/http.h"
#include "session/heartbeat.h"
#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;
using devmw::Answer;

constexpr const char* kIgnored =
    "update: offer v0.3.0 ignored (not supervised; systemd or VORNA_UPDATE_ALLOW_UNSUPERVISED=1)";

class UpdateTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // A test run started by systemd may have INVOCATION_ID set already and would count as
    // supervised, so both variables start out unset.
    env.unset("INVOCATION_ID").unset("VORNA_UPDATE_ALLOW_UNSUPERVISED");
  }
  testing::ScopedEnv env;
};

// Uses no fixture, so each case clears both variables itself; nullopt leaves a variable unset,
// which is tested apart from set but empty.
TEST(UpdateSupervised, NeedsTheServiceManagerOrExactlyOne) {
  struct Case {
    std::optional<std::string> invocationId, allow;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"4f1c2a", std::nullopt, true},
      {" ", std::nullopt, true},  // any non-empty value, not trimmed
      {"", std::nullopt, false},
      {std::nullopt, "1", true},
      {std::nullopt, "true", false},
      {std::nullopt, "yes", false},
      {std::nullopt, " 1", false},
      {std::nullopt, "1 ", false},
      {"", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invocationId.value_or("<unset>") + " / " + c.allow.value_or("<unset>"));
    testing::ScopedEnv env;
    env.unset("INVOCATION_ID").unset("VORNA_UPDATE_ALLOW_UNSUPERVISED");
    if (c.invocationId) env.set("INVOCATION_ID", *c.invocationId);
    if (c.allow) env.set("VORNA_UPDATE_ALLOW_UNSUPERVISED", *c.allow);
    EXPECT_EQ(updateSupervised(), c.want);
  }
}

// nullptr and nullopt pick the two overloads, and both mean no error. The wrapped cases show that
// the cause is found at any of the depths tried, one and two levels down.
TEST(IsTimeout, RecognisesDeadlinesThroughWrapping) {
  EXPECT_FALSE(isTimeout(nullptr));
  EXPECT_FALSE(isTimeout(std::nullopt));
  EXPECT_TRUE(isTimeout(base::errDeadlineExceeded()));
  EXPECT_TRUE(isTimeout(base::wrap("update", base::wrap("get", base::errDeadlineExceeded()))));
  EXPECT_TRUE(isTimeout(base::wrap("get", net::errTimeout())));
  EXPECT_FALSE(isTimeout(base::errCanceled()));
  // Only the identity counts here; maybeApplyOffer looks at the text on its own.
  EXPECT_FALSE(isTimeout(base::Error("timeout")));
  // Same text as the real deadline error but a separate error object: equal wording must not be
  // enough.
  EXPECT_FALSE(isTimeout(base::Error(base::errDeadlineExceeded().message())));
}

TEST_F(UpdateTest, RequestTimeLimitsAreTimeouts) {
  // The answer is held back for 60 s while the request allows 100 ms, so the client's limit is
  // what ends it.
  mw.script("GET", ".*/slow", Answer{200, "{}", "application/json", 60s}, -1);
  net::Request req{.method = "GET", .url = mw.baseUrl() + "/slow", .timeout = 100ms};
  auto resp = client.http->Do(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(isTimeout(&resp.error())) << resp.error().message();

  // With the server stopped, the same request with the same limit fails for another reason, which
  // must not read as a time-out.
  mw.stop();
  auto refused = client.http->Do(ctx, req);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(isTimeout(&refused.error())) << refused.error().message();
}

TEST_F(UpdateTest, ApplyAlwaysRefusesOnThisPlatform) {
  const UpdateOffer offer{.Version = "v0.3.0"};
  EXPECT_EQ(applyUpdate(ctx, client, nullptr, "/bin/x").message(), "no update offer");
  // No state was set on this client, and it counts as idle.
  EXPECT_EQ(applyUpdate(ctx, client, &offer, "/bin/x").message(), "manual update required");
  client.setState("running:exec-9");
  EXPECT_EQ(applyUpdate(ctx, client, &offer, "/bin/x").message(), "not idle (running:exec-9)");
}

// Each case starts with the failure text "earlier", so a text left alone can be told from one that
// was replaced. Unsupervised cases must keep it although they log a line.
TEST_F(UpdateTest, MaybeApplyOfferOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> invocationId, allow;
    // An empty state reads back as idle, hence "manual update required" in the systemd case.
    std::string state;
    int resp;  // 0: none, 1: answer without offer, 2: answer with offer
    std::vector<std::string> logs;
    std::string updateErr;
  };
  const std::vector<Case> cases = {
      {"no answer", "x", std::nullopt, "", 0, {}, "earlier"},
      {"no offer", "x", std::nullopt, "", 1, {}, "earlier"},
      {"unsupervised", std::nullopt, std::nullopt, "", 2, {kIgnored}, "earlier"},
      {"allow=true does not count", std::nullopt, "true", "", 2, {kIgnored}, "earlier"},
      {"systemd, idle",
       "x",
       std::nullopt,
       "",
       2,
       {"update: manual update required"},
       "manual update required"},
      {"allow=1, running",
       std::nullopt,
       "1",
       "running:exec-7",
       2,
       {"update: not idle (running:exec-7)"},
       "not idle (running:exec-7)"},
      // The failure text is judged by its wording; the log line keeps the error itself.
      {"text mentions a timeout",
       "x",
       std::nullopt,
       "running:timeout-3",
       2,
       {"update: not idle (running:timeout-3)"},
       "timeout downloading update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client fresh;
    fresh.errOut = &log.stream();
    // Ends with each turn and takes its settings along. The third case relies on this: it expects
    // an unsupervised process right after two cases that set INVOCATION_ID.
    testing::ScopedEnv caseEnv;
    if (c.invocationId) caseEnv.set("INVOCATION_ID", *c.invocationId);
    if (c.allow) caseEnv.set("VORNA_UPDATE_ALLOW_UNSUPERVISED", *c.allow);
    fresh.setUpdateError("earlier");
    fresh.setState(c.state);
    HeartbeatResp resp;
    if (c.resp == 2) resp.Update = UpdateOffer{.Version = "v0.3.0"};
    maybeApplyOffer(ctx, fresh, c.resp == 0 ? nullptr : &resp);
    EXPECT_EQ(fresh.Logs(), c.logs);
    EXPECT_EQ(fresh.peekUpdateError(), c.updateErr);
  }
}

// Every heartbeat repeats the offer; its line is logged once per offered version, while the
// failure text is stored on every answer.
TEST_F(UpdateTest, OfferIsLoggedOncePerVersion) {
  const std::string ignored =
      " ignored (not supervised; systemd or VORNA_UPDATE_ALLOW_UNSUPERVISED=1)";
  struct Case {
    bool supervised;
    std::vector<std::string> logs;
  } cases[] = {
      {false,
       {"update: offer v0.3.0" + ignored, "update: offer v0.4.0" + ignored,
        "update: offer v0.5.0" + ignored}},
      {true,
       {"update: manual update required", "update: manual update required",
        "update: manual update required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.supervised);
    testing::ScopedEnv caseEnv;
    if (c.supervised) caseEnv.set("INVOCATION_ID", "unit");
    Client fresh;
    fresh.errOut = &log.stream();
    fresh.setState("idle");
    // Six offers of three versions must give three lines. The fifth, v0.3.0 again after v0.4.0,
    // shows that every version logged is remembered and not just the latest. In the supervised
    // case the three lines are identical, so only their number shows this.
    for (std::string version : {"v0.3.0", "v0.3.0", "v0.4.0", "v0.4.0", "v0.3.0", "v0.5.0"}) {
      // Emptied before each answer, so the check below proves that this answer stored the text,
      // even when its line was not logged.
      fresh.setUpdateError("");
      HeartbeatResp resp;
      resp.Update = UpdateOffer{.Version = version};
      maybeApplyOffer(ctx, fresh, &resp);
      EXPECT_EQ(fresh.peekUpdateError(), c.supervised ? "manual update required" : "");
    }
    EXPECT_EQ(fresh.Logs(), c.logs);
  }
}

// An offer in a heartbeat answer reaches the middleware again as the next beat's updateError,
// only when the process is supervised.
TEST_F(UpdateTest, RefusalRidesAlongWithTheNextBeats) {
  for (bool supervised : {false, true}) {
    SCOPED_TRACE(supervised);
    testing::ScopedEnv caseEnv;
    if (supervised) caseEnv.set("INVOCATION_ID", "unit");
    Client fresh;
    fresh.ServerURL = client.ServerURL;
    fresh.AgentID = client.AgentID;
    fresh.Token = client.Token;
    auto rec = std::make_shared<testing::RecordingSleeper>();
    fresh.sleeper = rec;
    testing::SyncStream out;
    fresh.errOut = &out.stream();
    // Drops the unlimited heartbeat script of the previous turn before the same one is added
    // again.
    mw.clearScripts();
    mw.script("POST", ".*/heartbeat", Answer{200, R"({"update":{"version":"v0.3.0"}})"}, -1);
    // Requests of the earlier turn may still be listed; this count is the index of the first beat
    // of this turn.
    const auto before = mw.requestsMatching("POST", ".*/heartbeat").size();

    auto live = ctx.withCancel();
    // heartbeatLoop runs until its context is cancelled, here after two beats: one to receive the
    // offer and one that can report the refusal.
    rec->stopAfter(2, [live] { live.cancel(); });
    heartbeatLoop(live, fresh, 30s);

    const auto beats = mw.requestsMatching("POST", ".*/heartbeat");
    ASSERT_EQ(beats.size() - before, 2u);
    // The first beat goes out before any answer has arrived, so it has nothing to report in either
    // mode.
    EXPECT_EQ(beats[before].body.find("updateError"), std::string::npos);
    const bool carried = beats[before + 1].body.find(R"("updateError":"manual update required")") !=
                         std::string::npos;
    EXPECT_EQ(carried, supervised) << beats[before + 1].body;
    const std::string line = supervised ? "update: manual update required" : kIgnored;
    // Both beats carried the offer; its line is logged once.
    EXPECT_EQ(fresh.Logs(), (std::vector<std::string>{line}));
  }
}

TEST_F(UpdateTest, CheckStripsTrailingSlashesAndDecodesTheAnswer) {
  client.ServerURL += "///";
  // The answer has neither "ok" nor "update"; missing fields must not spoil the one that is there.
  mw.script("GET", ".*/update", Answer{200, R"({"desiredVersion":"v0.3.0"})"}, 1);
  auto resp = updateOffer(client, ctx);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->DesiredVersion, "v0.3.0");
  EXPECT_FALSE(resp->Update);
  // An empty method matches requests of any kind, so a second request or one with a wrong method
  // would show up here.
  const auto got = mw.requestsMatching("", ".*/update");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // Three slashes were added to the server URL, yet the path must begin with a single one.
  EXPECT_EQ(got[0].target_path, "/agent/" + creds.id + "/" + creds.token + "/update");
  EXPECT_EQ(got[0].body, "");
}

TEST_F(UpdateTest, CheckFailures) {
  // Each script serves one request, so the 401 is used up before the 500 is set for the next
  // check.
  mw.script("GET", ".*/update", Answer{401, ""}, 1);
  auto gone = updateOffer(client, ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "update: this enrollment was deleted \u2014 re-enroll");
  // Callers can tell a deleted enrollment by identity and need not compare the message.
  EXPECT_TRUE(base::is(gone.error(), vorna::mw::errEnrollmentDeleted()));

  mw.script("GET", ".*/update", Answer{500, "{}"}, 1);
  auto status = updateOffer(client, ctx);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "update: 500");

  client.AgentID.clear();
  auto notEnrolled = updateOffer(client, ctx);
  ASSERT_FALSE(notEnrolled);
  EXPECT_EQ(notEnrolled.error().message(), "not enrolled");
  // Still two requests, from the 401 and the 500: the check without an agent id sent nothing.
  EXPECT_EQ(mw.requestsMatching("", ".*/update").size(), 2u);
}

}  // namespace
}  // namespace vorna::agent
