#include "service/runner.h"

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "platform/platform.h"

namespace vorna::service {

using platform::ServiceControl;
using platform::ServiceState;

ServiceManager platformServiceManager() {
  return {
      .isService = [] { return platform::isWindowsService(); },
      .run = [](std::string_view name,
                platform::ServiceHandler handler) { return platform::runService(name, handler); }};
}

namespace {

// The most of a failure's text that goes into its event.
constexpr std::size_t kMaxEventText = 1024;

}  // namespace

EventSink eventLogSink(std::string name) {
  return [name = std::move(name)](const ServiceEvent& e) {
    (void)platform::writeEvent(name, e.type, e.id, e.inserts);
  };
}

platform::ServiceExit executeUntilStopped(platform::ServiceChannel& channel, const Body& body,
                                          const RunHooks& hooks) {
  const auto event = [&](platform::EventType type, std::uint32_t id,
                         std::vector<std::string> inserts) {
    if (hooks.events) hooks.events({.type = type, .id = id, .inserts = std::move(inserts)});
  };
  channel.report({.state = ServiceState::StartPending});
  // Not tied to console signals: only the manager's requests end the work.
  const base::Context run = base::Context::background().withCancel();
  // Cancelled once the work has returned, which wakes the wait for requests.
  const base::Context finished = base::Context::background().withCancel();
  channel.report({.state = ServiceState::Running,
                  .acceptStop = true,
                  .acceptShutdown = true,
                  .acceptPreshutdown = true});
  event(platform::EventType::Information, platform::kEventServiceStarted, {});

  std::atomic<int> exitCode = 0;
  std::jthread work([&] {
    exitCode = body(run);
    finished.cancel();
  });
  bool stopping = false;
  for (;;) {
    const auto req = channel.next(finished);
    if (!req) break;  // the work ended by itself
    if (req->control == ServiceControl::Stop || req->control == ServiceControl::Shutdown ||
        req->control == ServiceControl::Preshutdown) {
      stopping = true;
      break;
    }
    if (req->control == ServiceControl::Interrogate) channel.report(req->current);
  }
  run.cancel();
  if (stopping) {
    // A cancelled job may still be killing its programs and writing its result.
    const auto stillRunning = hooks.waitStopping ? hooks.waitStopping : [](const base::Context& f) {
      return base::sleepFor(f, kStopReportInterval);
    };
    std::uint32_t checkPoint = 1;
    const auto stopPending = [&] {
      channel.report({.state = ServiceState::StopPending,
                      .checkPoint = checkPoint++,
                      .waitHintMs = static_cast<std::uint32_t>(kStopWaitHint.count())});
    };
    stopPending();
    while (stillRunning(finished)) stopPending();
  }
  work.join();

  const int code = exitCode.load();
  if (code != 0) {
    // An excerpt: the line is the program's own output, and an event holds a short text.
    std::string why = hooks.lastError ? base::excerpt(hooks.lastError(), kMaxEventText) : "";
    if (why.empty()) why = "exit code " + std::to_string(code);
    event(platform::EventType::Error, platform::kEventServiceFailed, {std::move(why)});
  }
  event(code == 0 ? platform::EventType::Information : platform::EventType::Warning,
        platform::kEventServiceStopped, {std::to_string(code)});
  return {.serviceSpecific = code != 0, .code = static_cast<std::uint32_t>(code)};
}

ServiceOutcome runAsService(const ServiceManager& manager, std::string_view name,
                            const platform::ServiceHandler& handler, base::Io& io) {
  if (!manager.isService || !manager.isService()) return {};
  auto err = manager.run(name, handler);
  if (err) {
    io.err << "service: " << err->message() << "\n";
    return {.exitCode = 1, .handled = true};
  }
  return {.exitCode = 0, .handled = true};
}

}  // namespace vorna::service
