// The proposer's service commands: install, uninstall and status. The proposer's service runs
// "pi run" with its own configuration file, beside or instead of the agent's service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pi/options.h"
#include "service/service.h"

namespace vorna::pi {

// "vorna-pi-agent", or "vorna-pi-agent-<last element of dir>" with that element as it is.
std::string defaultUnitName(std::string_view dir);

// The proposer's service for these options: named by -name (trimmed) or after -dir, running the
// installed copy of this executable with "pi run --config <configuration path>".
base::Result<service::Spec> serviceSpec(const service::Options& svc, const cliOpts& opts);

// The proposer options plus -dry-run, -user, -system and -name.
struct ServiceArgs {
  service::Options svc;
  cliOpts opts;
};
base::Result<ServiceArgs> parseServiceOpts(const std::vector<std::string>& args, base::Io& io);

int cmdInstall(const std::vector<std::string>& args, base::Io& io);
int cmdUninstall(const std::vector<std::string>& args, base::Io& io);
// The effective settings with the credentials masked, and the service's state.
int cmdStatus(const std::vector<std::string>& args, base::Io& io);

}  // namespace vorna::pi
