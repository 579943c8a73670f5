// The agent under the Windows service control manager: when the manager started the program,
// `run` talks to it instead of waiting for console signals, and runs the agent inside the
// service handler until the service is stopped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "config/cli_opts.h"
#include "platform/service.h"
#include "service/runner.h"

namespace vorna::agent {

using service::platformServiceManager;
using service::ServiceManager;
using service::ServiceOutcome;

// The service handler: runs the agent with the service's options until it ends by itself or a
// stop or shutdown request arrives, answering interrogations meanwhile. Start, stop and failure
// go to the Application log under the service's name.
struct agentWindowsService {
  config::cliOpts o;
  base::Io* io = nullptr;
  // The last error the agent logged, for the failure event; unset: the event names the exit code.
  std::function<std::string()> lastError{};

  // The agent's exit code, service-specific when not zero.
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ServiceChannel& channel) const;
};

// Runs the agent as the service named after these options, when this process is one; lastError
// as in agentWindowsService.
ServiceOutcome windowsService(const config::cliOpts& o, base::Io& io,
                              const ServiceManager& manager = platformServiceManager(),
                              std::function<std::string()> lastError = {});

}  // namespace vorna::agent
