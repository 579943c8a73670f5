// Test support: an agent client wired to an in-process development middleware on loopback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "devmw/server.h"
#include "job/cycle.h"
#include "session/client.h"
#include "support/recording_sleeper.h"
#include "support/temp_env.h"

namespace vorna::testing {

// A thread-safe sink for the client's log lines.
class SyncStream {
 public:
  std::ostream& stream() { return out_; }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mw.start());
    creds = mw.addAgent("test-host");
    client.ServerURL = mw.baseUrl();
    client.AgentID = creds.id;
    client.Token = creds.token;
    client.Secret = creds.secret;
    client.Hostname = "test-host";
    client.StateDir = tmp / "state";
    client.sleeper = sleeper;
    client.errOut = &log.stream();
    client.discover = [this] { return snapshot; };
  }
  void TearDown() override { mw.stop(); }

  std::string logText() const { return log.text(); }

  // Queues job, runs one cycle in the temporary directory and returns the one result it posted.
  base::Json runJob(const base::Json& job) {
    const std::size_t before = mw.results().size();
    const std::string id = mw.enqueueJob(creds.id, job);
    EXPECT_FALSE(agent::Cycle(client, ctx, tmp.path()));
    auto results = mw.results();
    EXPECT_EQ(results.size(), before + 1);
    if (results.size() != before + 1) return base::Json::object();
    EXPECT_EQ(results.back()["executionId"], id);
    return results.back();
  }

  // Cancels the execution once the job's cancellation watch has asked for its status: the first
  // answer (scripted) says running, the next one cancelled, by which time the job runs.
  std::jthread cancelOnceWatched(const std::string& executionId) {
    mw.script("GET", ".*/status", devmw::Answer{200, R"({"status":"running"})"});
    return std::jthread([this, executionId] {
      mw.waitForRequests(
          [](const auto& reqs) {
            for (const auto& r : reqs)
              if (r.target_path.ends_with("/status")) return true;
            return false;
          },
          std::chrono::seconds(60));
      mw.cancelExecution(executionId);
    });
  }

  TempDir tmp;
  devmw::Server mw;
  devmw::AgentCreds creds;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  SyncStream log;
  agent::Client client;
  // What discovery reports in these tests: a fixed host, so that no probe runs.
  cap::Capabilities snapshot = [] {
    cap::Capabilities c;
    c.OS = "linux";
    c.Architecture = "amd64";
    c.Shells = std::vector<std::string>{"bash"};
    c.Interpreters = cap::InterpreterMap{
        {"bash", "/bin/bash"}, {"powershell", std::nullopt}, {"python", "3.11.4"}};
    c.Commands = std::vector<std::string>{"sh", "tar"};
    c.Capabilities = std::vector<std::string>{"filesystem", "network", "workflow_v2"};
    c.Facts = cap::Facts{};
    return c;
  }();
  base::Context ctx = base::Context::background();
};

}  // namespace vorna::testing
