#include "agent/windows_service.h"

#include <atomic>
#include <thread>

#include "agent/run.h"
#include "agent/service_cmds.h"
#include "platform/platform.h"

namespace vorna::agent {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;

ServiceManager platformServiceManager() {
  return {
      .isService = [] { return platform::isWindowsService(); },
      .run = [](std::string_view name,
                platform::ServiceHandler handler) { return platform::runService(name, handler); }};
}

platform::ServiceExit agentWindowsService::Execute(const std::vector<std::string>&,
                                                   platform::ServiceChannel& channel) const {
  channel.report({.state = ServiceState::StartPending});
  // Not tied to console signals: only the manager's requests end the agent.
  const base::Context run = base::Context::background().withCancel();
  // Cancelled once the agent has returned, which wakes the wait for requests.
  const base::Context finished = base::Context::background().withCancel();
  channel.report({.state = ServiceState::Running, .acceptStop = true, .acceptShutdown = true});

  std::atomic<int> exitCode = 0;
  std::jthread agent([&] {
    exitCode = runAgent(run, false, o, *io);
    finished.cancel();
  });
  for (;;) {
    const auto req = channel.next(finished);
    if (!req) break;  // the agent ended by itself
    if (req->control == ServiceControl::Stop || req->control == ServiceControl::Shutdown) {
      channel.report({.state = ServiceState::StopPending});
      break;
    }
    if (req->control == ServiceControl::Interrogate) channel.report(req->current);
  }
  run.cancel();
  agent.join();
  return {.serviceSpecific = false, .code = static_cast<std::uint32_t>(exitCode.load())};
}

ServiceOutcome windowsService(const config::cliOpts& o, base::Io& io,
                              const ServiceManager& manager) {
  if (!manager.isService || !manager.isService()) return {};
  std::string name = serviceNameFor(o);
  const agentWindowsService handler{.o = o, .io = &io};
  auto err = manager.run(
      name, [&handler](const std::vector<std::string>& args, platform::ServiceChannel& channel) {
        return handler.Execute(args, channel);
      });
  if (err) {
    io.err << "service: " << err->message() << "\n";
    return {.exitCode = 1, .handled = true};
  }
  return {.exitCode = 0, .handled = true};
}

}  // namespace vorna::agent
