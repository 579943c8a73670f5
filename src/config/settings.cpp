#include "config/settings.h"

#include "base/format.h"
#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::config {

using base::firstNonBlank;
using platform::getEnv;

std::string absDir(std::string_view dir) {
  auto d = base::trimSpace(dir);
  if (d.empty()) return {};
  auto abs = platform::absPath(d);
  return abs ? *abs : std::string(d);
}

std::string configFilePath(const cliOpts& opts) {
  if (!opts.ConfigPath.empty()) return opts.ConfigPath;
  return PathAt(absDir(opts.Dir), "agent");
}

namespace {

bool isDefaultConfig(std::string_view configPath) {
  if (base::isBlank(configPath)) return true;
  const std::string mine = absDir(configPath);
  const std::string standard = absDir(PathAt(absDir(Dir()), "agent"));
  return platform::fileNameKey(mine) == platform::fileNameKey(standard);
}

// What tells this configuration's agent from the others: a digest of where its file is.
std::string instanceSuffix(std::string_view configPath) {
  auto digest = platform::sha256Hex(platform::fileNameKey(absDir(configPath)));
  return digest ? "-" + digest->substr(0, 12) : std::string();
}

}  // namespace

std::string defaultStateDir(std::string_view configPath) {
  const std::string suffix = isDefaultConfig(configPath) ? "" : instanceSuffix(configPath);
  if (!base::isBlank(getEnv("INVOCATION_ID"))) return "/var/lib/vorna-agent" + suffix;
  if (auto cache = platform::userCacheDir(); cache && !base::isBlank(*cache)) {
    return platform::joinPath(*cache, "vorna-agent" + suffix);
  }
  // The temporary directory is shared: the name is this user's own, and a directory of that name
  // made by another user fails the trust check at start.
  return platform::joinPath(platform::tempDir(), "vorna-agent-" + platform::userTag() + suffix);
}

std::string getHostname() {
  auto h = platform::hostName();
  if (!h || h->empty()) return "unknown";
  return *h;
}

bool requireSignature(const cliOpts& opts, const File& f, std::ostream& err) {
  const std::string raw = getEnv("VORNA_REQUIRE_SIGNATURE");
  const std::string_view env = base::trimSpace(raw);
  if (env.empty()) return opts.RequireSignature || f.RequireSignature;
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (env == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (env == no) return false;
  }
  // A hardening switch that cannot be read stays on.
  err << "config: VORNA_REQUIRE_SIGNATURE " << base::quote(base::excerpt(env, 64))
      << " is not a truth value; requiring signatures\n";
  return true;
}

Merged loadMerged(const cliOpts& opts, std::ostream& err) {
  Merged m;
  File f;
  base::MaybeError loadErr;
  if (!opts.ConfigPath.empty() || !opts.Dir.empty()) {
    m.path = configFilePath(opts);
    auto r = ReadFile(m.path);
    f = r.file;
    loadErr = r.err;
  } else {
    auto r = Load("agent");
    f = r.file;
    m.path = r.path;
    loadErr = r.err;
  }
  if (loadErr) err << "config load: " << loadErr->message() << "\n";
  m.untrusted = loadErr && base::is(*loadErr, platform::errUntrusted());

  File& out = m.file;
  out.Kind = "agent";
  out.Server = firstNonBlank({getEnv("VORNA_SERVER"), opts.Server, f.Server, kDefaultServer});
  out.Hostname = firstNonBlank({getEnv("VORNA_HOSTNAME"), opts.Hostname, f.Hostname});
  if (out.Hostname.empty()) out.Hostname = getHostname();
  out.AgentID = firstNonBlank({getEnv("VORNA_AGENT_ID"), opts.ID, f.AgentID});
  out.Token = firstNonBlank({getEnv("VORNA_AGENT_TOKEN"), opts.Token, f.Token});
  out.Secret = firstNonBlank({getEnv("VORNA_AGENT_SECRET"), opts.Secret, f.Secret});
  out.Caps = firstNonBlank({opts.CapsPath, f.Caps});
  out.PollInterval = firstNonBlank({opts.Poll, f.PollInterval, "5s"});
  out.HeartbeatInterval =
      firstNonBlank({opts.Heartbeat, getEnv("VORNA_HEARTBEAT"), f.HeartbeatInterval, "30s"});
  out.StateDir = firstNonBlank({getEnv("VORNA_STATE_DIR"), opts.StateDir, f.StateDir});
  if (out.StateDir.empty()) {
    out.StateDir = defaultStateDir(m.path);
    if (const std::string shared = defaultStateDir(); shared != out.StateDir) {
      m.sharedStateDir = shared;
    }
  }
  out.Workdir = firstNonBlank({opts.Workdir, f.Workdir});
  m.defaultWorkdir = out.Workdir.empty();
  if (m.defaultWorkdir) out.Workdir = platform::defaultWorkdir(out.StateDir);
  out.RequireSignature = requireSignature(opts, f, err);
  return m;
}

}  // namespace vorna::config
