#include "agent/service_cmds.h"

#include <expected>
#include <filesystem>

#include "agent/flags.h"
#include "base/credentials.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/settings.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::agent {

namespace {

constexpr std::string_view kDefaultName = "vorna-agent";
constexpr std::size_t kMaxUnitSuffix = 40;

// The lower case of one character, as far as it matters here: only letters that become ASCII
// letters survive the sanitising, and these two non-ASCII ones do.
char32_t lowerRune(char32_t r) {
  if (r >= U'A' && r <= U'Z') return r - U'A' + U'a';
  if (r == U'\u212A') return U'k';  // Kelvin sign
  if (r == U'\u0130') return U'i';  // capital I with dot above
  return r;
}

// The last element of a cleaned path; empty for a root.
std::string lastElement(const std::string& path) {
  return platform::utf8Path(platform::fsPath(platform::cleanPath(path)).filename());
}

void printErr(base::Io& io, std::string_view what, const base::Error& err) {
  io.err << what << ": " << err.message() << "\n";
}

// The parsed options and the service they describe, or the exit code when there are none: 2
// for options that do not parse, 1 when the service cannot be described.
struct Described {
  ServiceArgs parsed;
  service::Spec spec;
};
std::expected<Described, int> describe(const Args& args, base::Io& io, std::string_view what) {
  auto parsed = parseServiceOpts(args, io);
  if (!parsed) return std::unexpected(2);
  auto spec = serviceSpec(parsed->svc, parsed->opts);
  if (!spec) {
    printErr(io, what, spec.error());
    return std::unexpected(1);
  }
  return Described{.parsed = std::move(*parsed), .spec = std::move(*spec)};
}

}  // namespace

std::string sanitizeUnit(std::string_view text) {
  std::string_view rest = base::trimSpace(text);
  std::string out;
  while (!rest.empty()) {
    const auto d = base::decodeRune(rest);
    const char32_t r = lowerRune(d.rune);
    rest.remove_prefix(d.size);
    const bool keep = r == U'-' || (r >= U'0' && r <= U'9') || (r >= U'a' && r <= U'z');
    const char c = keep ? static_cast<char>(r) : '-';
    // Dashes never pile up, so the pairs collapse as they come.
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > kMaxUnitSuffix) out.resize(kMaxUnitSuffix);
  return out;
}

std::string defaultUnitName(std::string_view dir) {
  const std::string abs = config::absDir(dir);
  if (abs.empty() || abs == config::absDir(config::Dir())) return std::string(kDefaultName);
  const std::string suffix = sanitizeUnit(lastElement(abs));
  if (suffix.empty() || suffix == "vorna") return std::string(kDefaultName);
  return std::string(kDefaultName) + "-" + suffix;
}

base::Result<service::Spec> serviceSpec(const service::Options& svc, const config::cliOpts& opts) {
  auto exe = platform::executablePath();
  if (!exe) return base::fail(exe.error());
  auto source = platform::absPath(*exe);
  if (!source) return base::fail(source.error());
  const std::string configPath = config::configFilePath(opts);
  const std::string_view name = base::trimSpace(opts.Name);

  service::Spec spec;
  spec.Name = name.empty() ? defaultUnitName(opts.Dir) : std::string(name);
  spec.DisplayName = "vorna agent (execute jobs, never decide)";
  spec.Kind = "agent";
  spec.Source = *source;
  spec.BinPath = service::BinPath(svc, spec);
  spec.Args = {"run", "--config", configPath};
  spec.CommandLine = service::JoinCommand({spec.BinPath, "run", "--config", configPath});
  return spec;
}

base::Result<ServiceArgs> parseServiceOpts(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io, [](base::FlagSet& fs, config::cliOpts& o) {
    fs.boolVar(&o.DryRun, "dry-run", "Print the unit and write nothing");
    fs.boolVar(&o.User, "user", "Install as a user service");
    fs.boolVar(&o.System, "system", "Install as a system service");
    fs.stringVar(&o.Name, "name",
                 "Service unit name (default: vorna-agent, or vorna-agent-<dir> when -dir is set)");
  });
  if (!opts) return base::fail(opts.error());
  return ServiceArgs{
      .svc = {.DryRun = opts->DryRun, .User = opts->User, .System = opts->System, .BinDir = {}},
      .opts = *opts};
}

std::string serviceNameFor(const config::cliOpts& opts) {
  auto spec = serviceSpec({}, opts);
  if (!spec || spec->Name.empty()) return std::string(kDefaultName);
  return spec->Name;
}

int cmdInstall(const Args& args, base::Io& io) {
  auto d = describe(args, io, "install");
  if (!d) return d.error();
  const auto& [parsed, spec] = *d;
  const auto res = service::Install(parsed.svc, spec);
  if (res.err) return printErr(io, "install", *res.err), 1;
  if (parsed.svc.DryRun) {
    io.out << res.rendered;
    if (!res.rendered.ends_with('\n')) io.out << "\n";
    return 0;
  }
  io.out << "installed " << spec.BinPath << "\n"
         << "unit " << spec.Name << "\n"
         << "config " << config::configFilePath(parsed.opts) << "\n"
         << "service " << service::IsActive(parsed.svc, spec) << "\n";
  return 0;
}

int cmdUninstall(const Args& args, base::Io& io) {
  auto d = describe(args, io, "uninstall");
  if (!d) return d.error();
  const auto& [parsed, spec] = *d;
  if (parsed.svc.DryRun) {
    // What would run, and nothing else: a dry run uninstalls nothing, so it does not say so.
    for (const char* action : {"stop", "delete"}) {
      io.out << service::JoinCommand({"sc.exe", action, spec.Name}) << "\n";
    }
    return 0;
  }
  if (auto err = service::Uninstall(parsed.svc, spec)) return printErr(io, "uninstall", *err), 1;
  io.out << "uninstalled " << spec.Name << "\n";
  return 0;
}

int cmdControl(std::string_view word, const Args& args, base::Io& io) {
  auto d = describe(args, io, word);
  if (!d) return d.error();
  const auto& [parsed, spec] = *d;
  const service::Options scope = service::ResolveScope(parsed.svc, spec);
  if (auto err = service::Control(word, scope, spec)) return printErr(io, word, *err), 1;
  io.out << spec.Name << " " << word << ": " << service::IsActive(scope, spec) << "\n";
  return 0;
}

int cmdStatus(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io);
  if (!opts) return 2;
  const auto merged = config::loadMerged(*opts, io.err);
  const config::File& f = merged.file;
  // The server URL may carry a password in its user information.
  io.out << "config: " << merged.path << "\n"
         << "kind: agent\n"
         << "server: " << base::redactURL(f.Server) << "\n"
         << "hostname: " << f.Hostname << "\n"
         << "agentId: " << f.AgentID << "\n"
         << "token: " << base::maskToken(f.Token) << "\n"
         << "secret: " << base::maskSecret(f.Secret) << "\n"
         << "workdir: " << f.Workdir << "\n"
         << "poll: " << f.PollInterval << " heartbeat: " << f.HeartbeatInterval << "\n";

  const service::Spec spec = serviceSpec({}, *opts).value_or(service::Spec{});
  const service::Options scope = service::ResolveScope({}, spec);
  io.out << "service: " << service::IsActive(scope, spec) << "\n";

  const auto kinds = config::ListKindsAt(config::absDir(opts->Dir));
  if (kinds && !kinds->empty()) {
    std::string joined;
    for (const auto& k : *kinds) joined += (joined.empty() ? "" : ", ") + k;
    io.out << "installed: " << joined << "\n";
  }
  return 0;
}

int cmdLogs(const Args& args, base::Io& io) {
  auto d = describe(args, io, "logs");
  if (!d) return d.error();
  const auto& [parsed, spec] = *d;
  io.out << "use journalctl -u " << spec.Name << " -n 100 --no-pager (or --user)\n";
  return 0;
}

}  // namespace vorna::agent
