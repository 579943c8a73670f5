#include "service/runner.h"

#include <atomic>
#include <thread>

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

platform::ServiceExit executeUntilStopped(platform::ServiceChannel& channel, const Body& body) {
  channel.report({.state = ServiceState::StartPending});
  // Not tied to console signals: only the manager's requests end the work.
  const base::Context run = base::Context::background().withCancel();
  // Cancelled once the work has returned, which wakes the wait for requests.
  const base::Context finished = base::Context::background().withCancel();
  channel.report({.state = ServiceState::Running, .acceptStop = true, .acceptShutdown = true});

  std::atomic<int> exitCode = 0;
  std::jthread work([&] {
    exitCode = body(run);
    finished.cancel();
  });
  for (;;) {
    const auto req = channel.next(finished);
    if (!req) break;  // the work ended by itself
    if (req->control == ServiceControl::Stop || req->control == ServiceControl::Shutdown) {
      channel.report({.state = ServiceState::StopPending});
      break;
    }
    if (req->control == ServiceControl::Interrogate) channel.report(req->current);
  }
  run.cancel();
  work.join();
  return {.serviceSpecific = false, .code = static_cast<std::uint32_t>(exitCode.load())};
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
