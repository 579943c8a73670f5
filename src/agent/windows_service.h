// The agent under the Windows service control manager: when the manager started the program,
// `run` talks to it instead of waiting for console signals, and runs the agent inside the
// service handler until the service is stopped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "config/cli_opts.h"
#include "platform/service.h"

namespace vorna::agent {

// The service manager as the runner sees it; the platform's by default, a double in tests.
struct ServiceManager {
  std::function<bool()> isService;
  std::function<base::MaybeError(std::string_view name, platform::ServiceHandler handler)> run;
};
ServiceManager platformServiceManager();

// The service handler: runs the agent with the service's options until it ends by itself or a
// stop or shutdown request arrives, answering interrogations meanwhile.
struct agentWindowsService {
  config::cliOpts o;
  base::Io* io = nullptr;

  // The agent's exit code, never service-specific.
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ServiceChannel& channel) const;
};

struct ServiceOutcome {
  int exitCode = 0;
  // False when the process is not a service: the caller runs the agent in the foreground.
  bool handled = false;
};

// Runs the agent as the service named after these options, when this process is one.
ServiceOutcome windowsService(const config::cliOpts& o, base::Io& io,
                              const ServiceManager& manager = platformServiceManager());

}  // namespace vorna::agent
