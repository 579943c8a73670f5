// What the service commands of both personalities share: describing the running executable as a
// service, and the install, uninstall and status output around the installer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "service/service.h"

namespace vorna::service {

// The last element of a cleaned path; empty for a root.
std::string lastElement(const std::string& path);

// A service running this executable's installed copy with args: Source is the running
// executable's absolute path, BinPath the installer's for opts, and CommandLine BinPath and args
// quoted and joined.
base::Result<Spec> describeSelf(const Options& opts, std::string name, std::string displayName,
                                std::string kind, std::vector<std::string> args);

// Writes "<what>: <error>" and a line feed to io.err; returns 1.
int fail(base::Io& io, std::string_view what, const base::Error& err);

// What a personality's `install` prints besides the common lines.
struct InstallOutput {
  std::vector<std::string> extraLines{};  // after "unit <name>"
  bool endDryRun = false;                 // a dry run's text always ends with a line feed
};

// `install` after its options: under DryRun the rendered registration command (a line feed added
// when output.endDryRun is set and the text lacks one); otherwise "installed <binary>", "unit
// <name>", the extra lines, and "service <state>". Errors go out as "install: <error>".
int installCommand(base::Io& io, const Options& opts, const Spec& spec,
                   const InstallOutput& output);

// `uninstall` after its options: "uninstalled <name>", or under DryRun the two sc.exe commands it
// would run. Errors go out as "uninstall: <error>".
int uninstallCommand(base::Io& io, const Options& opts, const Spec& spec);

// The status lines about the settings, credentials masked: "config: <path>", "kind: <kind>",
// "server", "hostname", "agentId", "token" and "secret".
void writeSettingsStatus(std::ostream& out, const std::string& path, const config::File& f);

// The status lines about the service: "service: <state>" in the scope ResolveScope picks, then
// "installed: <kinds>" when dir holds configuration files.
void writeServiceStatus(std::ostream& out, const Spec& spec, std::string_view dir);

}  // namespace vorna::service
