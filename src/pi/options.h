// The proposer's options and effective settings. The proposer keeps its own configuration file
// ("pi-agent.json"), so a proposer and an agent can share a configuration directory and a host.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/io.h"
#include "config/config.h"

namespace vorna::pi {

inline constexpr std::string_view kKind = "pi-agent";

// The parsed options. Every field starts empty or false; defaults come from the settings merge.
struct cliOpts {
  std::string Server;
  std::string Hostname;
  std::string Token;
  std::string Secret;
  std::string ID;
  std::string ConfigPath;
  bool Once = false;
  bool Enroll = false;  // the legacy form only
  bool DryRun = false;  // the service commands only, as User, System and Name
  bool User = false;
  bool System = false;
  std::string Interval;
  std::string Heartbeat;
  std::string Dir;
  std::string Name;
  bool Yes = false;
  bool AllowMulti = false;
  std::string LogFile;
  std::string EnrollToken;  // enroll only; VORNA_ENROLL_TOKEN comes first
};

// Binds the fourteen proposer options to opts.
void bindFlags(base::FlagSet& fs, cliOpts& opts);

// Builds the "vorna-pi-agent" option set, lets `extra` add options, and parses args. Messages and
// the listing go to io.err. Arguments left after the options are ignored.
base::Result<cliOpts> parseFlags(
    const std::vector<std::string>& args, base::Io& io,
    const std::function<void(base::FlagSet&, cliOpts&)>& extra = nullptr);

struct Merged {
  config::File file;       // Kind is always "pi-agent"; Workdir, Caps and StateDir stay empty
  std::string path;        // the configuration path used
  bool untrusted = false;  // a file or directory failed the trust check: do not go on
};

// Merges environment, options, file and defaults. A load error is written to err as
// "config load: %v" and the merge goes on without that file's values.
Merged loadMerged(const cliOpts& opts, std::ostream& err);

// The -config option as given, else "pi-agent.json" in -dir (made absolute) or in the per-user
// directory.
std::string configFilePath(const cliOpts& opts);

}  // namespace vorna::pi
