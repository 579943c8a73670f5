// The agent's service commands: install, uninstall, start, stop, status and logs. Each describes
// the agent's service from the agent options and hands it to the service installer. Several
// agents can share a host, each with its own configuration directory and a service named after it.
#pragma once

#include <string>
#include <string_view>

#include "agent/commands.h"
#include "base/error.h"
#include "base/io.h"
#include "config/cli_opts.h"
#include "service/service.h"

namespace vorna::agent {

// A name fragment of lower-case letters, digits and single dashes, without dashes at the ends
// before the cut to 40 bytes (which may leave one at the end).
std::string sanitizeUnit(std::string_view text);

// "vorna-agent", or "vorna-agent-<last element of dir, sanitised>" for a configuration directory
// other than the per-user one.
std::string defaultUnitName(std::string_view dir);

// The agent's service for these options: named by -name (trimmed) or after -dir, running the
// installed copy of this executable with "run --config <configuration path>".
base::Result<service::Spec> serviceSpec(const service::Options& svc, const config::cliOpts& opts);

// The agent options plus -dry-run, -user, -system and -name. Messages and the listing go to io.err.
struct ServiceArgs {
  service::Options svc;
  config::cliOpts opts;
};
base::Result<ServiceArgs> parseServiceOpts(const Args& args, base::Io& io);

// The name the service runs under for these options; "vorna-agent" when none can be computed.
std::string serviceNameFor(const config::cliOpts& opts);

int cmdInstall(const Args& args, base::Io& io);
int cmdUninstall(const Args& args, base::Io& io);
// What the installer package runs as the system account once it has put the program in place
// and registered the service "vorna-agent": makes the service's own directories owner-only,
// then enrolls with -server and the enroll token (VORNA_ENROLL_TOKEN) into the service's
// configuration, unless an agent is enrolled there already (an upgrade or a repair keeps it).
int cmdMsiSetup(const Args& args, base::Io& io);
// `start` or `stop`, given as word.
int cmdControl(std::string_view word, const Args& args, base::Io& io);
// The effective settings with the credentials masked, and the service's state.
int cmdStatus(const Args& args, base::Io& io);
int cmdLogs(const Args& args, base::Io& io);

}  // namespace vorna::agent
