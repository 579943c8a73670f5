// The wall clock moved under a running agent by hours, forward and back (libfaketime, with the
// monotonic clock left alone, as a clock set by hand or by a time service moves): long polls,
// back-off waits and a running step keep their own pace, nothing stalls and nothing spins, and a
// job is judged fresh or stale by the clock as it reads when the job comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/json.h"
#include "devmw/server.h"
#include "support/agent_bin.h"
#include "support/agent_process.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using devmw::Answer;

constexpr auto kSafety = 60s;
constexpr auto kPoll = 200ms;
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

class ClockJumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
    ASSERT_FALSE(mw.start());
    creds = mw.addAgent("clock-host");
    for (const char* d : {"state", "work", "config", "home"}) {
      std::filesystem::create_directories(tmp / d);
    }
    setClock("+0");
  }
  void TearDown() override {
    agent.reset();
    mw.stop();
  }

  // Read again at every clock reading of the agent and its steps.
  void setClock(const std::string& offset) { testing::writeText(tmp / "clock", offset + "\n"); }

  void startAgent() {
    agent = std::make_unique<testing::AgentProcess>(
        testing::kAgentBin,
        std::vector<std::string>{"run",         "-server",    mw.baseUrl(), "-id",
                                 creds.id,      "-token",     creds.token,  "-secret",
                                 creds.secret,  "-hostname",  "clock-host", "-state-dir",
                                 tmp / "state", "-workdir",   tmp / "work", "-poll",
                                 "200ms",       "-heartbeat", "0",          "-require-signature"},
        std::map<std::string, std::string>{
            {"HOME", tmp / "home"},
            {"VORNA_CONFIG_DIR", tmp / "config"},
            {"PATH", "/usr/bin:/bin"},
            {"LD_PRELOAD", kFakeTime},
            {"FAKETIME_TIMESTAMP_FILE", tmp / "clock"},
            {"FAKETIME_NO_CACHE", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            // The preloaded library comes before the sanitizer's runtime.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
            // The thread sanitizer's settings of this run, its suppressions among them.
            {"TSAN_OPTIONS", std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : ""}},
        tmp / "agent.log");
    ASSERT_TRUE(agent->running());
  }

  std::size_t polls() { return mw.requestsMatching("GET", ".*/job").size(); }

  // Waits for n more polls than `since`; false after the safety limit, which only a wait that
  // follows the wall clock back by hours would reach.
  bool morePolls(std::size_t since, std::size_t n) {
    return mw.waitForRequests(
        [&](const auto& reqs) {
          std::size_t count = 0;
          for (const auto& r : reqs) count += r.method == "GET" && r.target_path.ends_with("/job");
          return count >= since + n;
        },
        kSafety);
  }

  // The first result posted for an execution, waiting for it; null when none came.
  base::Json resultFor(const std::string& id) {
    base::Json found;
    mw.waitForRequests(
        [&](const std::vector<devmw::RecordedRequest>& reqs) {
          for (const auto& r : reqs) {
            if (r.method != "POST" || !r.target_path.ends_with("/result")) continue;
            auto doc = base::Json::parse(r.body, nullptr, false);
            if (doc.is_object() && doc.value("executionId", "") == id) {
              found = doc;
              return true;
            }
          }
          return false;
        },
        kSafety);
    return found;
  }

  // Signed, with the middleware's clock as its issue time.
  std::string enqueue(const std::string& id, const std::vector<std::string>& steps) {
    return mw.enqueueJob(creds.id, {{"executionId", id},
                                    {"planId", "p-clock"},
                                    {"planTitle", "T"},
                                    {"planVersion", "v1"},
                                    {"repositoryCommit", "c0ffee1"},
                                    {"steps", steps}});
  }

  testing::TempDir tmp;
  devmw::Server mw;
  devmw::AgentCreds creds;
  std::unique_ptr<testing::AgentProcess> agent;
};

TEST_F(ClockJumpTest, WaitsFollowTheMonotonicClockAndFreshnessTheWallClock) {
  // Idle polls answered at once, then failing ones that put the agent into back-off; the clock
  // jumps during both.
  mw.script("GET", ".*/job", Answer{.status = 200, .body = "{}"}, 1000000);
  const auto began = std::chrono::steady_clock::now();
  startAgent();
  ASSERT_TRUE(morePolls(0, 3));
  for (const char* offset : {"+5h", "-5h", "+0"}) {
    SCOPED_TRACE(std::string("idle, clock ") + offset);
    setClock(offset);
    ASSERT_TRUE(morePolls(polls(), 3));
  }
  mw.clearScripts();
  mw.script("GET", ".*/job", Answer{.status = 503, .body = "{}"}, 1000000);
  ASSERT_TRUE(morePolls(polls(), 2));
  for (const char* offset : {"-5h", "+5h", "+0"}) {
    SCOPED_TRACE(std::string("back-off, clock ") + offset);
    setClock(offset);
    ASSERT_TRUE(morePolls(polls(), 1));
  }
  // No wait ended early: every one was at least 0.8 of the poll interval (the jitter's least).
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_LE(polls(), static_cast<std::size_t>(elapsed / (kPoll * 8 / 10)) + 2);
  mw.clearScripts();

  // A step that outlasts jumps of hours either way: its time limit (two minutes) follows the
  // monotonic clock, so it is neither cut short nor kept forever.
  const std::string started = tmp / "work/started";
  const std::string release = tmp / "work/release";
  enqueue("e-running",
          {"sh -c 'touch " + started + "; while [ ! -e " + release + " ]; do sleep 0.02; done'"});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }))
      << testing::readText(tmp / "agent.log");
  setClock("+5h");
  setClock("-5h");
  setClock("+0");
  testing::writeText(release, "");
  base::Json ran = resultFor("e-running");
  ASSERT_FALSE(ran.is_null());
  EXPECT_EQ(ran["steps"][0]["exitCode"], 0) << ran.dump();

  // Freshness reads the wall clock: a job issued now is stale to a clock hours ahead and from the
  // future to one hours behind; with the clock right it runs.
  struct Case {
    const char* offset;
    const char* id;
    const char* want;  // in the result's text
  } cases[] = {
      {"+5h", "e-ahead", "stale issuedAt"},
      {"-5h", "e-behind", "issuedAt in the future"},
      {"+0", "e-right", "\"exitCode\":0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    setClock(c.offset);
    enqueue(c.id, {"true"});
    base::Json doc = resultFor(c.id);
    ASSERT_FALSE(doc.is_null());
    EXPECT_NE(doc.dump().find(c.want), std::string::npos) << doc.dump();
  }
}

}  // namespace
}  // namespace vorna
