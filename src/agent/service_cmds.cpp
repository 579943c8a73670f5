#include "agent/service_cmds.h"

#include <expected>

#include "agent/enroll.h"
#include "agent/flags.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/settings.h"
#include "logfile/logfile.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "service/commands.h"

namespace vorna::agent {

namespace {

constexpr std::string_view kDefaultName = "vorna-agent";
constexpr std::size_t kMaxUnitSuffix = 40;
// How much of the service's log `logs` prints.
constexpr std::size_t kLogLines = 100;

// The lower case of one character, as far as it matters here: only letters that become ASCII
// letters survive the sanitising, and these two non-ASCII ones do.
char32_t lowerRune(char32_t r) {
  if (r >= U'A' && r <= U'Z') return r - U'A' + U'a';
  if (r == U'\u212A') return U'k';  // Kelvin sign
  if (r == U'\u0130') return U'i';  // capital I with dot above
  return r;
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
  if (!spec) return std::unexpected(service::fail(io, what, spec.error()));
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
  const std::string suffix = sanitizeUnit(service::lastElement(abs));
  if (suffix.empty() || suffix == "vorna") return std::string(kDefaultName);
  return std::string(kDefaultName) + "-" + suffix;
}

base::Result<service::Spec> serviceSpec(const service::Options& svc, const config::cliOpts& opts) {
  const std::string_view given = base::trimSpace(opts.Name);
  const std::string name = given.empty() ? defaultUnitName(opts.Dir) : std::string(given);
  // The service keeps everything of its own in its data directory, unless install was told
  // otherwise; the command line names each place.
  const std::string data = service::DataDir(name);
  const auto chosen = [&](const std::string& option, std::string_view fallback) {
    return base::isBlank(option) ? platform::joinPath(data, fallback) : config::absDir(option);
  };
  const std::string state = chosen(opts.StateDir, "state");
  const std::string work = chosen(opts.Workdir, "work");
  const std::string configPath = platform::joinPath(data, "agent.json");
  auto spec = service::describeSelf(
      svc, name, "vorna agent (execute jobs, never decide)", "agent",
      {"run", "--name", name, "--config", configPath, "--state-dir", state, "--workdir", work,
       "--log-file", platform::joinPath(data, service::kLogFileName)});
  if (!spec) return spec;
  spec->ConfigSource = config::configFilePath(opts);
  spec->ConfigPath = configPath;
  if (base::isBlank(opts.StateDir)) spec->PrivateDirs.push_back(state);
  if (base::isBlank(opts.Workdir)) spec->PrivateDirs.push_back(work);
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
  return service::installCommand(io, parsed.svc, spec,
                                 {.extraLines = {"config " + spec.ConfigPath}, .endDryRun = true});
}

int cmdMsiSetup(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io);
  if (!opts) return 2;
  auto spec = serviceSpec({}, config::cliOpts{});
  if (!spec) return service::fail(io, "msi-setup", spec.error());
  // The package has put the program in place and registered the service; nothing is copied.
  spec->ConfigSource.clear();
  if (auto err = service::placeData(*spec)) return service::fail(io, "msi-setup", *err);
  const std::string& path = spec->ConfigPath;
  const auto enrolled = [&path]() -> base::Result<std::string> {
    auto read = config::ReadFile(path);
    if (read.err && !platform::isNotFound(*read.err)) return base::fail(*read.err);
    if (read.err || read.file.AgentID.empty() || read.file.Token.empty()) return std::string();
    return read.file.AgentID;
  };
  auto before = enrolled();
  if (!before) return service::fail(io, "msi-setup", before.error());
  // An upgrade or a repair keeps the agent the host already has.
  if (!before->empty()) {
    io.out << "kept agent " << *before << " enrolled in " << path << "\n";
    return 0;
  }
  if (base::isBlank(opts->Server)) {
    io.err << "msi-setup: no agent is enrolled in " << path
           << "; give the installer SERVER and ENROLL_TOKEN\n";
    return 1;
  }
  // Enrolled into the service's own configuration, which names the directories its command line
  // names.
  config::cliOpts e = *opts;
  e.Dir.clear();
  e.ConfigPath = path;
  e.StateDir = spec->PrivateDirs.at(0);
  e.Workdir = spec->PrivateDirs.at(1);
  if (int code = doEnroll(e, io, false); code != 0) return code;
  auto after = enrolled();
  if (!after) return service::fail(io, "msi-setup", after.error());
  if (after->empty()) {
    io.err << "msi-setup: the enrollment was not saved in " << path << "\n";
    return 1;
  }
  return 0;
}

int cmdUninstall(const Args& args, base::Io& io) {
  auto d = describe(args, io, "uninstall");
  if (!d) return d.error();
  return service::uninstallCommand(io, d->parsed.svc, d->spec);
}

int cmdControl(std::string_view word, const Args& args, base::Io& io) {
  auto d = describe(args, io, word);
  if (!d) return d.error();
  const auto& [parsed, spec] = *d;
  const service::Options scope = service::ResolveScope(parsed.svc, spec);
  if (auto err = service::Control(word, scope, spec)) return service::fail(io, word, *err);
  io.out << spec.Name << " " << word << ": " << service::IsActive(scope, spec) << "\n";
  return 0;
}

int cmdStatus(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io);
  if (!opts) return 2;
  const auto merged = config::loadMerged(*opts, io.err);
  const config::File& f = merged.file;
  service::writeSettingsStatus(io.out, merged.path, f);
  io.out << "workdir: " << f.Workdir << "\n"
         << "state: " << f.StateDir << "\n"
         << "poll: " << f.PollInterval << " heartbeat: " << f.HeartbeatInterval << "\n";

  const service::Spec spec = serviceSpec({}, *opts).value_or(service::Spec{});
  service::writeServiceStatus(io.out, spec, config::absDir(opts->Dir));
  return 0;
}

int cmdLogs(const Args& args, base::Io& io) {
  auto d = describe(args, io, "logs");
  if (!d) return d.error();
  const auto& [parsed, spec] = *d;
  if (!platform::onWindows()) {
    io.out << "use journalctl -u " << spec.Name << " -n 100 --no-pager (or --user)\n";
    return 0;
  }
  const std::string path = platform::joinPath(service::DataDir(spec.Name), service::kLogFileName);
  auto tail = logfile::tailLog(path, kLogLines);
  if (!tail) {
    if (platform::isNotFound(tail.error())) {
      io.err << "logs: no log at " << path << " yet (the service writes it once it runs)\n";
      return 1;
    }
    return service::fail(io, "logs", tail.error());
  }
  io.out << *tail;
  return 0;
}

}  // namespace vorna::agent
