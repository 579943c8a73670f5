// The agent killed (SIGKILL) at the moments that used to lose a finished job's result, then
// started again: every result reaches the middleware exactly as it would have been sent, and a
// job that was running is reported as interrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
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
using devmw::RecordedRequest;

constexpr auto kSafety = 60s;

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mw.start());
    creds = mw.addAgent("kill-host");
    for (const char* d : {"state", "work", "config", "home"}) {
      std::filesystem::create_directories(tmp / d);
    }
  }
  void TearDown() override {
    agent.reset();
    mw.stop();
  }

  // An agent on this fixture's one configuration and state directory; `extra` goes after "run".
  // With a `wrapper`, that program runs the agent: the wrapper's arguments, then the agent's.
  std::unique_ptr<testing::AgentProcess> launch(const std::vector<std::string>& extra,
                                                const std::string& log,
                                                const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args;
    if (!wrapper.empty()) {
      args.assign(wrapper.begin() + 1, wrapper.end());
      args.push_back(testing::kAgentBin);
    }
    args.push_back("run");
    args.insert(args.end(), extra.begin(), extra.end());
    const std::vector<std::string> common{
        "-server",  mw.baseUrl(), "-id",       creds.id,    "-token",     creds.token,
        "-secret",  creds.secret, "-hostname", "kill-host", "-state-dir", tmp / "state",
        "-workdir", tmp / "work", "-poll",     "20ms",      "-heartbeat", "0"};
    args.insert(args.end(), common.begin(), common.end());
    std::map<std::string, std::string> env{{"HOME", tmp / "home"},
                                           {"VORNA_CONFIG_DIR", tmp / "config"},
                                           {"PATH", "/usr/bin:/bin"}};
    // A sanitizer build's leak check cannot run under a tracer, and fails the exit.
    if (!wrapper.empty()) env["ASAN_OPTIONS"] = "detect_leaks=0";
    return std::make_unique<testing::AgentProcess>(
        wrapper.empty() ? std::string(testing::kAgentBin) : wrapper.front(), args, env, log);
  }

  void startAgent() {
    agent.reset();
    agent = launch({}, tmp / "agent.log");
    ASSERT_TRUE(agent->running());
  }

  // Kills the agent, then restarts the middleware on its port: a long poll of the dead process
  // would otherwise take the next job to a closed connection.
  void killAgent() {
    agent->kill();
    const int port = mw.port();
    mw.stop();
    ASSERT_FALSE(mw.start("127.0.0.1", port));
  }

  std::string enqueue(const std::string& id, const std::vector<std::string>& steps) {
    return mw.enqueueJob(creds.id, {{"executionId", id}, {"planTitle", "T"}, {"steps", steps}});
  }

  std::vector<RecordedRequest> resultPosts() { return mw.requestsMatching("POST", ".*/result"); }

  bool waitForResultPosts(std::size_t n) {
    return mw.waitForRequests(
        [n](const auto& reqs) {
          std::size_t posts = 0;
          for (const auto& r : reqs)
            posts += r.method == "POST" && r.target_path.ends_with("/result");
          return posts >= n;
        },
        kSafety);
  }

  std::string file(const std::string& rel) { return tmp / ("state/" + rel); }
  bool exists(const std::string& rel) { return std::filesystem::exists(file(rel)); }
  std::string agentLog() { return testing::readText(tmp / "agent.log"); }

  testing::TempDir tmp;
  devmw::Server mw;
  devmw::AgentCreds creds;
  std::unique_ptr<testing::AgentProcess> agent;
};

// What a power loss must not take reaches the disk before the middleware hears of it: the job's
// record before the start signal, the result before its first attempt; each file is flushed
// before it takes its name, and its directory after. The record's rewrite when the step starts,
// which only a kill of the agent needs, waits for no flush. The system calls, as strace saw
// them begin, show the order.
TEST_F(KillTest, RecordAndResultReachTheDiskBeforeTheMiddlewareHearsOfThem) {
  const std::string trace = tmp / "strace.txt";
  enqueue("e-disk", {"echo flushed"});
  agent = launch({"-once"}, tmp / "agent.log",
                 {"/usr/bin/strace", "-f", "-y", "-qq", "-s", "300", "-o", trace, "-e",
                  "trace=fsync,fdatasync,rename,renameat,renameat2,sendto"});
  ASSERT_TRUE(agent->running());
  ASSERT_EQ(agent->wait(), 0) << agentLog();
  ASSERT_EQ(mw.results().size(), 1u) << agentLog();

  std::vector<std::string> calls;
  {
    std::istringstream in(testing::readText(trace));
    for (std::string line; std::getline(in, line);) {
      if (line.find(" resumed>") == std::string::npos) calls.push_back(line);
    }
  }
  constexpr std::size_t none = std::string::npos;
  // The first call from `from` on whose line holds every one of `parts`.
  auto find = [&](std::size_t from, const std::vector<std::string>& parts) {
    for (std::size_t i = from == none ? calls.size() : from; i < calls.size(); ++i) {
      if (std::ranges::all_of(parts, [&](const auto& p) { return calls[i].find(p) != none; })) {
        return i;
      }
    }
    return none;
  };
  // What a failure shows: the calls on the state directory and the requests, in order.
  auto seen = [&] {
    std::string out;
    for (const auto& c : calls) {
      if (c.find("/state/") != none || c.find("sendto(") != none) out += c.substr(0, 200) + "\n";
    }
    return out;
  };
  for (const std::string dir : {"running", "outbox"}) {
    SCOPED_TRACE(dir);
    const std::size_t fileFlushed = find(0, {"fsync(", "/state/" + dir + "/.e-disk.json."});
    const std::size_t named = find(fileFlushed, {"rename", "/state/" + dir + "/e-disk.json\""});
    const std::size_t dirFlushed = find(named, {"fsync(", "/state/" + dir + ">)"});
    const std::size_t heard =
        find(0, {"sendto(", dir == "running" ? "/executions/e-disk/start" : "/result"});
    ASSERT_NE(fileFlushed, none) << seen();
    ASSERT_NE(named, none) << seen();
    ASSERT_NE(dirFlushed, none) << seen();
    ASSERT_NE(heard, none) << seen();
    EXPECT_LT(dirFlushed, heard) << seen();
    if (dir == "running") {
      // The rewrite with the step's process group: renamed over the record, nothing flushed.
      const std::size_t rewritten = find(named + 1, {"rename", "/state/running/e-disk.json\""});
      ASSERT_NE(rewritten, none) << seen();
      EXPECT_GT(rewritten, heard) << seen();
      EXPECT_EQ(find(named + 1, {"fsync(", "/state/running/.e-disk.json."}), none) << seen();
    }
  }
}

// Killed while a result POST is in flight (held by the middleware), or in the wait after a
// failed attempt: the result was on disk before the first attempt, and the next start sends the
// very same bytes before it polls for a job.
TEST_F(KillTest, ResultOnDiskBeforeTheFirstAttemptIsSentAfterARestart) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // what the first result POSTs get
  } cases[] = {
      {"first attempt in flight", {Answer{.status = 200, .body = "{}", .delay = 10min}}},
      {"wait between attempts",
       {Answer{.status = 500, .body = "{}"}, Answer{.status = 200, .body = "{}", .delay = 10min}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e-ahead-" + std::to_string(++n);
    const std::size_t before = resultPosts().size();
    for (const auto& a : c.answers) mw.script("POST", ".*/result", a, 1);
    enqueue(id, {"echo finished"});
    startAgent();
    ASSERT_TRUE(waitForResultPosts(before + 1));
    killAgent();
    const std::string sent = resultPosts().at(before).body;
    EXPECT_EQ(testing::readText(file("outbox/" + id + ".json")), sent);
    EXPECT_EQ(testing::fileMode(file("outbox/" + id + ".json")), 0600u);
    EXPECT_FALSE(exists("running/" + id + ".json"));

    mw.clearScripts();
    const std::size_t killedAt = resultPosts().size();
    const std::size_t restartAt = mw.requests().size();
    startAgent();
    ASSERT_TRUE(waitForResultPosts(killedAt + 1));
    ASSERT_TRUE(testing::eventually([&] { return !exists("outbox/" + id + ".json"); }));
    killAgent();
    EXPECT_EQ(resultPosts().at(killedAt).body, sent);
    // The new process sends it before it polls for a job.
    auto reqs = mw.requests();
    std::size_t post = reqs.size(), poll = reqs.size();
    for (std::size_t i = reqs.size(); i-- > restartAt;) {
      if (reqs[i].target_path.ends_with("/result")) post = i;
      if (reqs[i].target_path.ends_with("/job")) poll = i;
    }
    EXPECT_LT(post, poll);
  }
}

// What a kill leaves on disk between writing an outbox file and renaming it into place, or
// between the rename and removing the job's record. The next start removes the agent's own
// temporary files (and nothing else), and reports the job: as interrupted when its result never
// reached the outbox, with the result itself when it did.
TEST_F(KillTest, LeftoversOfAKillDuringAWriteAreCleanedAndReported) {
  struct Case {
    std::string id;
    bool resultRenamed;
  } cases[] = {{"e-torn", false}, {"e-renamed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::filesystem::create_directories(file("running"));
    std::filesystem::create_directories(file("outbox"));
    testing::writeText(
        file("running/" + c.id + ".json"),
        R"({"executionId":")" + c.id +
            R"(","planTitle":"T","startedAt":"2026-12-15T10:00:00Z","step":"step-0"})");
    const std::string finished =
        R"({"executionId":")" + c.id + R"(","steps":[{"id":"step-0","exitCode":0}]})";
    if (c.resultRenamed) testing::writeText(file("outbox/" + c.id + ".json"), finished);
    testing::writeText(file("outbox/." + c.id + ".json.Ab12Cd.tmp"), finished.substr(0, 20));
    testing::writeText(file("running/." + c.id + ".json.x9Y8z7.tmp"), "{");
    testing::writeText(file(".agent.json.Qq1234.tmp"), "{");
    // Not of the agent's making: left alone.
    testing::writeText(file("outbox/notes.txt"), "mine");
    testing::writeText(file(".keep.tmp"), "mine");

    const std::size_t before = mw.results().size();
    startAgent();
    ASSERT_TRUE(testing::eventually([&] { return mw.results().size() > before; }));
    ASSERT_TRUE(testing::eventually([&] { return !exists("outbox/" + c.id + ".json"); }));
    killAgent();

    const base::Json doc = mw.results().at(before);
    EXPECT_EQ(doc["executionId"], c.id);
    if (c.resultRenamed) {
      EXPECT_EQ(base::encodeJson(doc), finished);
    } else {
      EXPECT_EQ(doc["status"], "failed");
      ASSERT_EQ(doc["steps"].size(), 1u);
      EXPECT_EQ(doc["steps"][0]["id"], "agent");
      EXPECT_EQ(doc["steps"][0]["exitCode"], -1);
      const std::string output = doc["steps"][0]["output"];
      EXPECT_TRUE(
          output.starts_with("the agent stopped while this job ran (job started "
                             "2026-12-15T10:00:00Z, during step-0; reported when the "
                             "agent started again at "))
          << output;
    }
    EXPECT_EQ(mw.results().size(), before + 1);
    EXPECT_FALSE(exists("running/" + c.id + ".json"));
    for (const char* gone : {"outbox/.", "running/."}) {
      EXPECT_FALSE(
          exists(gone + c.id + (gone[0] == 'o' ? ".json.Ab12Cd.tmp" : ".json.x9Y8z7.tmp")));
    }
    EXPECT_FALSE(exists(".agent.json.Qq1234.tmp"));
    EXPECT_TRUE(exists("outbox/notes.txt"));
    EXPECT_TRUE(exists(".keep.tmp"));
  }
}

// Killed while a step runs: the step dies with the agent, a child it left running in the
// background (its output elsewhere, hang-ups ignored) too, and the next start reports the job as
// interrupted during that step.
TEST_F(KillTest, StepDiesWithTheAgentAndTheJobIsReportedInterrupted) {
  const std::string pidFile = tmp / "work/step.pid";
  const std::string bgFile = tmp / "work/background.pid";
  enqueue("e-step",
          {"sh -c 'nohup sleep 300 >/dev/null 2>&1 & echo $! > " + bgFile + " && echo $$ > " +
           pidFile + ".new && mv " + pidFile + ".new " + pidFile + " && exec sleep 300'"});
  startAgent();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pidFile); }));
  const int stepPid = std::stoi(testing::readText(pidFile));
  const int backgroundPid = std::stoi(testing::readText(bgFile));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readText(file("running/e-step.json"))
               .find("\"processGroup\":" + std::to_string(stepPid)) != std::string::npos;
  }));
  killAgent();
  EXPECT_TRUE(testing::eventually([&] { return testing::processGone(stepPid); }));
  EXPECT_TRUE(testing::eventually([&] { return testing::processGone(backgroundPid); }));
  EXPECT_TRUE(mw.results().empty());

  startAgent();
  ASSERT_TRUE(testing::eventually([&] { return !mw.results().empty(); }));
  ASSERT_TRUE(testing::eventually([&] { return !exists("running/e-step.json"); }));
  killAgent();
  const base::Json doc = mw.results().front();
  EXPECT_EQ(doc["executionId"], "e-step");
  EXPECT_EQ(doc["status"], "failed");
  EXPECT_EQ(doc["steps"][0]["id"], "agent");
  EXPECT_NE(doc["steps"][0]["output"].get<std::string>().find("during step-0"), std::string::npos);
  EXPECT_EQ(mw.executionStatus("e-step"), "failed");
}

// Two agents on one configuration and state directory, as a `run -once` beside the running
// service: the second one's start leaves the first one's running job, its processes and its
// result in flight alone, and each result reaches the middleware once, from the agent that ran
// the job.
TEST_F(KillTest, SecondAgentOnTheSameStateLeavesTheFirstOnesWorkAlone) {
  const std::string pidFile = tmp / "work/step.pid";
  const std::string release = tmp / "work/release";
  // The step runs until the test lets it end; its result's first POST is then held.
  mw.script("POST", ".*/result", Answer{.status = 200, .body = "{}", .delay = 10min}, 1);
  enqueue("e-first", {"sh -c 'echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                      " && while [ ! -e " + release + " ]; do sleep 0.02; done'"});
  startAgent();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pidFile); }));
  const int stepPid = std::stoi(testing::readText(pidFile));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readText(file("running/e-first.json")).find("\"processGroup\"") !=
           std::string::npos;
  }));

  auto second = launch({"-once"}, tmp / "second.log");
  EXPECT_EQ(second->wait(), 0) << testing::readText(tmp / "second.log");
  EXPECT_NE(testing::readText(tmp / "second.log")
                .find("job e-first: still run by another agent on this state directory; left "
                      "alone"),
            std::string::npos)
      << testing::readText(tmp / "second.log");
  EXPECT_FALSE(testing::processGone(stepPid));
  EXPECT_TRUE(exists("running/e-first.json"));
  EXPECT_TRUE(mw.results().empty());

  // The first agent's result is now on disk and its POST in flight: the second agent's drain
  // leaves it to the first.
  testing::writeText(release, "");
  ASSERT_TRUE(waitForResultPosts(1));
  ASSERT_TRUE(exists("outbox/e-first.json"));
  second = launch({"-once"}, tmp / "second.log");
  EXPECT_EQ(second->wait(), 0) << testing::readText(tmp / "second.log");
  EXPECT_EQ(resultPosts().size(), 1u);
  const base::Json sent = base::Json::parse(resultPosts().front().body);
  EXPECT_EQ(sent["executionId"], "e-first");
  EXPECT_EQ(sent["steps"][0]["exitCode"], 0) << sent.dump();
  EXPECT_TRUE(exists("outbox/e-first.json"));
}

}  // namespace
}  // namespace vorna
