// The service handler's work against a channel double: the reports the manager would see, the
// exit it would be told, and the events written on the way.
#include "service/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <string>
#include <vector>

namespace vorna::service {
namespace {

using namespace std::chrono_literals;
using platform::EventType;
using platform::ServiceChannel;
using platform::ServiceControl;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;

constexpr auto kSafety = 60s;
const ServiceStatus kStartPending{.state = ServiceState::StartPending};
const ServiceStatus kRunning{.state = ServiceState::Running,
                             .acceptStop = true,
                             .acceptShutdown = true,
                             .acceptPreshutdown = true};

ServiceStatus stopPending(std::uint32_t checkPoint) {
  return {.state = ServiceState::StopPending,
          .checkPoint = checkPoint,
          .waitHintMs = static_cast<std::uint32_t>(kStopWaitHint.count())};
}

struct Recorder {
  std::vector<ServiceStatus> reports;
  std::vector<ServiceEvent> events;
  ServiceChannel channel{[this](const ServiceStatus& s) { reports.push_back(s); }};
  RunHooks hooks{.events = [this](const ServiceEvent& e) { events.push_back(e); }};
};

// A stop, a shutdown or the early shutdown warning: the work is cancelled, and while it winds
// down the manager hears stop pending with a rising check point at every re-report, all with the
// same hint, until the work has returned. A request the runner does not act on changes nothing.
TEST(ServiceRunner, StopReportsProgressUntilTheWorkHasEnded) {
  ASSERT_GT(kStopWaitHint, kStopReportInterval);
  for (const auto control :
       {ServiceControl::Stop, ServiceControl::Shutdown, ServiceControl::Preshutdown}) {
    SCOPED_TRACE(static_cast<int>(control));
    Recorder r;
    // The work holds on after its cancellation until the third re-report is due.
    std::latch windDown(1);
    int waits = 0;
    r.hooks.waitStopping = [&](const base::Context& finished) {
      if (++waits < 3) return true;
      windDown.count_down();
      return base::sleepFor(finished, kSafety);
    };
    r.channel.deliver(ServiceControl::Other, 200);
    r.channel.deliver(control);
    const auto exit = executeUntilStopped(
        r.channel,
        [&](const base::Context& ctx) {
          base::sleepFor(ctx, kSafety);
          windDown.wait();
          return 0;
        },
        r.hooks);
    EXPECT_EQ(exit, (ServiceExit{.serviceSpecific = false, .code = 0}));
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(r.reports, (std::vector<ServiceStatus>{kStartPending, kRunning, stopPending(1),
                                                     stopPending(2), stopPending(3)}));
    EXPECT_EQ(r.events, (std::vector<ServiceEvent>{
                            {.type = EventType::Information, .id = platform::kEventServiceStarted},
                            {.type = EventType::Information,
                             .id = platform::kEventServiceStopped,
                             .inserts = {"0"}}}));
  }
}

// Work that ends by itself: no stop pending; a non-zero exit code is the service's own and comes
// with a failure event naming the last error, or the code when no error is known.
TEST(ServiceRunner, ExitCodeAndEvents) {
  const ServiceEvent started{.type = EventType::Information, .id = platform::kEventServiceStarted};
  const auto failed = [](std::string text) {
    return ServiceEvent{
        .type = EventType::Error, .id = platform::kEventServiceFailed, .inserts = {text}};
  };
  const auto stopped = [](EventType type, std::string code) {
    return ServiceEvent{.type = type, .id = platform::kEventServiceStopped, .inserts = {code}};
  };
  struct Case {
    int code;
    std::function<std::string()> lastError;
    ServiceExit exit;
    std::vector<ServiceEvent> events;
  };
  const std::vector<Case> cases = {
      {0,
       [] { return "ignored when the work succeeds"; },
       {.serviceSpecific = false, .code = 0},
       {started, stopped(EventType::Information, "0")}},
      {3,
       [] { return "server: connection refused"; },
       {.serviceSpecific = true, .code = 3},
       {started, failed("server: connection refused"), stopped(EventType::Warning, "3")}},
      {2,
       [] { return ""; },
       {.serviceSpecific = true, .code = 2},
       {started, failed("exit code 2"), stopped(EventType::Warning, "2")}},
      {1,
       nullptr,
       {.serviceSpecific = true, .code = 1},
       {started, failed("exit code 1"), stopped(EventType::Warning, "1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Recorder r;
    r.hooks.lastError = c.lastError;
    r.hooks.waitStopping = [](const base::Context&) -> bool {
      ADD_FAILURE() << "no stop was asked for";
      return false;
    };
    const auto exit = executeUntilStopped(
        r.channel, [&](const base::Context&) { return c.code; }, r.hooks);
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.reports, (std::vector<ServiceStatus>{kStartPending, kRunning}));
  }

  // Without an event sink nothing is written, and the exit is the same.
  ServiceChannel channel(nullptr);
  EXPECT_EQ(executeUntilStopped(channel, [](const base::Context&) { return 4; }),
            (ServiceExit{.serviceSpecific = true, .code = 4}));
}

}  // namespace
}  // namespace vorna::service
