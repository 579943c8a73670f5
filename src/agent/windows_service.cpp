#include "agent/windows_service.h"

#include "agent/run.h"
#include "agent/service_cmds.h"

namespace vorna::agent {

platform::ServiceExit agentWindowsService::Execute(const std::vector<std::string>&,
                                                   platform::ServiceChannel& channel) const {
  return service::executeUntilStopped(
      channel,
      [this](const base::Context& ctx) { return runAgent(ctx, {.startupReport = false}, o, *io); },
      {.events = service::eventLogSink(serviceNameFor(o)), .lastError = lastError});
}

ServiceOutcome windowsService(const config::cliOpts& o, base::Io& io, const ServiceManager& manager,
                              std::function<std::string()> lastError) {
  const agentWindowsService handler{.o = o, .io = &io, .lastError = std::move(lastError)};
  return service::runAsService(
      manager, serviceNameFor(o),
      [&handler](const std::vector<std::string>& args, platform::ServiceChannel& channel) {
        return handler.Execute(args, channel);
      },
      io);
}

}  // namespace vorna::agent
