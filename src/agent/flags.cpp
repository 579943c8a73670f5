#include "agent/flags.h"

namespace vorna::agent {

void bindAgentFlags(base::FlagSet& fs, config::cliOpts& o) {
  fs.stringVar(&o.Server, "server", "Middleware URL");
  fs.stringVar(&o.Hostname, "hostname", "Hostname");
  fs.stringVar(&o.Token, "token", "Agent token");
  fs.stringVar(&o.Workdir, "workdir", "Working directory");
  fs.stringVar(&o.Secret, "secret", "Per-agent HMAC secret from enroll");
  fs.stringVar(&o.ID, "id", "Agent id from enroll");
  fs.stringVar(&o.CapsPath, "caps", "Optional JSON capabilities overlay");
  fs.stringVar(&o.ConfigPath, "config", "Config JSON path (default: $VORNA_CONFIG_DIR/agent.json)");
  fs.stringVar(&o.Dir, "dir", "Config directory (default: $VORNA_CONFIG_DIR or ~/.config/vorna)");
  fs.stringVar(&o.Poll, "poll", "Poll interval (default 5s)");
  fs.stringVar(&o.Heartbeat, "heartbeat", "Heartbeat interval (default 30s; 0 disables)");
  fs.stringVar(&o.StateDir, "state-dir", "Durable state directory for the result outbox");
  fs.stringVar(&o.LogFile, "log-file",
               "Also write log lines to this file (moved to FILE.1 at 4 MiB)");
  fs.stringVar(&o.EnrollToken, "enroll-token", "Enroll token (or VORNA_ENROLL_TOKEN)");
  fs.boolVar(&o.Once, "once", "Run one cycle");
  fs.boolVar(&o.Yes, "yes", "Overwrite an existing agent.json without prompting");
  fs.boolVar(&o.AllowMulti, "allow-multi",
             "Allow another agent on this hostname without prompting");
  fs.boolVar(&o.RequireSignature, "require-signature",
             "Refuse every job without a valid signature (or VORNA_REQUIRE_SIGNATURE)");
}

base::Result<config::cliOpts> parseFlags(
    const std::vector<std::string>& args, base::Io& io,
    const std::function<void(base::FlagSet&, config::cliOpts&)>& extra) {
  config::cliOpts opts;
  base::FlagSet fs("vorna-agent");
  bindAgentFlags(fs, opts);
  if (extra) extra(fs, opts);
  auto rest = fs.parse(args, io.err);
  if (!rest) return base::fail(rest.error());
  return opts;
}

}  // namespace vorna::agent
