// The service runner driven by a double of the service manager: the test delivers the control
// requests and reads the status reports.
#include "agent/windows_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/agent_fixture.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::agent {
namespace {

using platform::ServiceChannel;
using platform::ServiceControl;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;

const ServiceStatus kStartPending{.state = ServiceState::StartPending};
const ServiceStatus kRunning{.state = ServiceState::Running,
                             .acceptStop = true,
                             .acceptShutdown = true,
                             .acceptPreshutdown = true};

class ServiceRunnerTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    testing::isolateConfig(env, tmp);
  }

  // Options of an enrolled agent that polls the test middleware and sends no heartbeat.
  config::cliOpts enrolled() const {
    config::cliOpts o;
    o.Server = mw.baseUrl();
    o.Hostname = "test-host";
    o.Token = creds.token;
    o.Workdir = tmp.path();
    o.Secret = creds.secret;
    o.ID = creds.id;
    o.Poll = "10ms";
    o.Heartbeat = "0";
    o.Dir = tmp / "config";
    o.StateDir = tmp / "state";
    return o;
  }

  // A manager whose process is a service: runs the handler on a thread of its own, as the real
  // one does, and lets `drive` deliver requests while it runs.
  ServiceManager manager(std::function<void(ServiceChannel&)> drive) {
    return {.isService = [] { return true; },
            .run =
                [this, drive](std::string_view name, platform::ServiceHandler handler) {
                  ranAs = std::string(name);
                  ServiceChannel channel([this](const ServiceStatus& s) {
                    std::lock_guard lock(mu);
                    reports.push_back(s);
                  });
                  std::jthread service([&] { exit = handler({}, channel); });
                  if (drive) drive(channel);
                  service.join();
                  channel.close();
                  return base::MaybeError{};
                }};
  }

  int runService(const config::cliOpts& opts, std::function<void(ServiceChannel&)> drive) {
    std::istringstream in;
    base::Io io{in, out, err};
    const auto res = windowsService(opts, io, manager(std::move(drive)));
    EXPECT_TRUE(res.handled);
    return res.exitCode;
  }

  std::vector<ServiceStatus> reported() {
    std::lock_guard lock(mu);
    return reports;
  }

  testing::ScopedEnv env;
  std::ostringstream out, err;
  std::mutex mu;
  std::vector<ServiceStatus> reports;  // guarded by mu
  std::string ranAs;
  ServiceExit exit{.serviceSpecific = true, .code = 99};
};

TEST_F(ServiceRunnerTest, NotAServiceRunsNothing) {
  bool ran = false;
  std::istringstream in;
  base::Io io{in, out, err};
  const auto res = windowsService(enrolled(), io,
                                  {.isService = [] { return false; },
                                   .run =
                                       [&](std::string_view, platform::ServiceHandler) {
                                         ran = true;
                                         return base::MaybeError{};
                                       }});
  EXPECT_FALSE(res.handled);
  EXPECT_FALSE(ran);

  // The manager cannot be reached.
  const auto failed = windowsService(
      enrolled(), io,
      {.isService = [] { return true; },
       .run =
           [](std::string_view, platform::ServiceHandler) {
             return base::MaybeError(base::Error("the service process could not connect"));
           }});
  EXPECT_TRUE(failed.handled);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(err.str(), "service: the service process could not connect\n");
}

// Without a token the agent ends at once: the service stops with its exit code as its own, never
// stop pending, and prints no startup report.
TEST_F(ServiceRunnerTest, AgentEndingByItselfStopsTheService) {
  config::cliOpts opts = enrolled();
  opts.Token.clear();
  opts.Dir = tmp / "My Agent";
  EXPECT_EQ(runService(opts, nullptr), 0);
  EXPECT_EQ(ranAs, "vorna-agent-my-agent");
  EXPECT_EQ(exit, (ServiceExit{.serviceSpecific = true, .code = 1}));
  EXPECT_EQ(reported(), (std::vector<ServiceStatus>{kStartPending, kRunning}));
  EXPECT_NE(err.str().find("-token required (use enroll first)"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
}

// A stop while a plain job runs: the step is killed, the rest fail at once, the result cannot be
// delivered any more and waits in the outbox; the service ends with 0. Interrogations and
// requests it does not accept change nothing on the way.
TEST_F(ServiceRunnerTest, StopWhileAJobRuns) {
  const std::string marker = tmp / "second-ran";
  const std::string id = mw.enqueueJob(
      creds.id,
      {{"steps", {testing::childLine({"sleep"}), testing::childLine({"touch:" + marker})}}});
  config::cliOpts opts = enrolled();
  opts.Name = " custom ";
  EXPECT_EQ(runService(opts,
                       [&](ServiceChannel& channel) {
                         ASSERT_TRUE(mw.waitForRequests(
                             [](const auto& reqs) {
                               for (const auto& r : reqs)
                                 if (r.method == "POST" && r.target_path.ends_with("/start"))
                                   return true;
                               return false;
                             },
                             std::chrono::seconds(60)));
                         channel.deliver(ServiceControl::Other, 2);  // pause
                         channel.deliver(ServiceControl::Interrogate, 4);
                         channel.deliver(ServiceControl::Stop, 1);
                       }),
            0);
  EXPECT_EQ(ranAs, "custom");
  EXPECT_EQ(exit, (ServiceExit{.serviceSpecific = false, .code = 0}));
  // Stop pending with check points 1, 2, … for as long as the agent winds down.
  const auto reports = reported();
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(std::vector<ServiceStatus>(reports.begin(), reports.begin() + 3),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning}));
  for (std::size_t i = 3; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i], (ServiceStatus{.state = ServiceState::StopPending,
                                         .checkPoint = static_cast<std::uint32_t>(i - 2),
                                         .waitHintMs = 10000}));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(mw.results().empty());
  const std::string queued = tmp / ("state/outbox/" + id + ".json");
  ASSERT_TRUE(std::filesystem::exists(queued));
  const auto result = base::Json::parse(testing::readText(queued));
  EXPECT_EQ(result["executionId"], id);
  EXPECT_EQ(result["steps"].size(), 2u);
  EXPECT_EQ(out.str(), "");  // no startup report
}

}  // namespace
}  // namespace vorna::agent
