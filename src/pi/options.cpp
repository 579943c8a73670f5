#include "pi/options.h"

#include "base/strings.h"
#include "config/settings.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::pi {

using base::firstNonBlank;
using platform::getEnv;

void bindFlags(base::FlagSet& fs, cliOpts& o) {
  fs.stringVar(&o.Server, "server", "Middleware URL");
  fs.stringVar(&o.Hostname, "hostname", "Hostname");
  fs.stringVar(&o.Token, "token", "Agent token");
  fs.stringVar(&o.Secret, "secret", "Agent secret");
  fs.stringVar(&o.ID, "id", "Agent id");
  fs.stringVar(&o.ConfigPath, "config", "Config JSON path");
  fs.stringVar(&o.Dir, "dir", "Config directory (default: $VORNA_CONFIG_DIR or ~/.config/vorna)");
  fs.stringVar(&o.Interval, "interval", "Poll interval (default 15s)");
  fs.stringVar(&o.Heartbeat, "heartbeat", "Heartbeat interval (default 30s; 0 disables)");
  fs.stringVar(&o.LogFile, "log-file",
               "Also write log lines to this file (moved to FILE.1 at 4 MiB)");
  fs.stringVar(&o.EnrollToken, "enroll-token", "Enroll token (or VORNA_ENROLL_TOKEN)");
  fs.boolVar(&o.Once, "once", "Run a single diagnose cycle");
  fs.boolVar(&o.Yes, "yes", "Overwrite an existing pi-agent.json without prompting");
  fs.boolVar(&o.AllowMulti, "allow-multi",
             "Allow another agent on this hostname without prompting");
}

base::Result<cliOpts> parseFlags(const std::vector<std::string>& args, base::Io& io,
                                 const std::function<void(base::FlagSet&, cliOpts&)>& extra) {
  cliOpts opts;
  base::FlagSet fs("vorna-pi-agent");
  bindFlags(fs, opts);
  if (extra) extra(fs, opts);
  auto rest = fs.parse(args, io.err);
  if (!rest) return base::fail(rest.error());
  return opts;
}

std::string configFilePath(const cliOpts& opts) {
  if (!opts.ConfigPath.empty()) return opts.ConfigPath;
  return config::PathAt(config::absDir(opts.Dir), kKind);
}

Merged loadMerged(const cliOpts& opts, std::ostream& err) {
  Merged m;
  config::File f;
  base::MaybeError loadErr;
  if (!opts.ConfigPath.empty() || !opts.Dir.empty()) {
    m.path = configFilePath(opts);
    auto r = config::ReadFile(m.path);
    f = r.file;
    loadErr = r.err;
  } else {
    auto r = config::Load(kKind);
    f = r.file;
    m.path = r.path;
    loadErr = r.err;
  }
  if (loadErr) err << "config load: " << loadErr->message() << "\n";
  m.untrusted = loadErr && base::is(*loadErr, platform::errUntrusted());

  config::File& out = m.file;
  out.Kind = std::string(kKind);
  out.Server =
      firstNonBlank({getEnv("VORNA_SERVER"), opts.Server, f.Server, config::kDefaultServer});
  out.Hostname = firstNonBlank({getEnv("VORNA_HOSTNAME"), opts.Hostname, f.Hostname});
  if (out.Hostname.empty()) out.Hostname = config::getHostname();
  out.AgentID = firstNonBlank({getEnv("VORNA_AGENT_ID"), opts.ID, f.AgentID});
  out.Token = firstNonBlank({getEnv("VORNA_AGENT_TOKEN"), opts.Token, f.Token});
  out.Secret = firstNonBlank({getEnv("VORNA_AGENT_SECRET"), opts.Secret, f.Secret});
  out.PollInterval = firstNonBlank({opts.Interval, f.PollInterval, "15s"});
  out.HeartbeatInterval =
      firstNonBlank({opts.Heartbeat, getEnv("VORNA_HEARTBEAT"), f.HeartbeatInterval, "30s"});
  return m;
}

}  // namespace vorna::pi
