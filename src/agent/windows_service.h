// The agent under the Windows service control manager: when the manager started the program,
// `run` talks to it instead of waiting for console signals, and runs the agent inside the
// service handler until the service is stopped.
#pragma once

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
// stop or shutdown request arrives, answering interrogations meanwhile.
struct agentWindowsService {
  config::cliOpts o;
  base::Io* io = nullptr;

  // The agent's exit code, never service-specific.
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ServiceChannel& channel) const;
};

// Runs the agent as the service named after these options, when this process is one.
ServiceOutcome windowsService(const config::cliOpts& o, base::Io& io,
                              const ServiceManager& manager = platformServiceManager());

}  // namespace vorna::agent
