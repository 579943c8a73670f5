/*
 * Builds a service description from the proposer's options and runs install, uninstall and status
 * with it. Install and uninstall parse their arguments with parseServiceOpts, get the description
 * from serviceSpec and pass both to the shared service commands. Status parses the options without
 * the extra service flags and only reports. The unit name comes from serviceSpec in all three, so
 * uninstall must get options that lead to the same name as those given to install.
 */
#include "pi/service_cmds.h"

#include "base/strings.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "service/commands.h"

namespace vorna::pi {

namespace {

constexpr std::string_view kDefaultName = "vorna-pi-agent";

}  // namespace

// Made absolute first, so a relative path still yields a real last element: one ending in "web"
// gives "vorna-pi-agent-web". A path that cannot be made absolute gives the plain name, as does a
// last element that is empty, "." or "vorna".
std::string defaultUnitName(std::string_view dir) {
  const std::string abs = config::absDir(dir);
  if (abs.empty()) return std::string(kDefaultName);
  const std::string last = service::lastElement(abs);
  if (last.empty() || last == "." || last == "vorna") return std::string(kDefaultName);
  return std::string(kDefaultName) + "-" + last;
}

base::Result<service::Spec> serviceSpec(const service::Options& svc, const cliOpts& opts) {
  // A name of blanks only counts as none, and the directory then supplies it.
  const std::string_view given = base::trimSpace(opts.Name);
  const std::string name = given.empty() ? defaultUnitName(opts.Dir) : std::string(given);
  const std::string data = service::DataDir(name);
  const std::string configPath = platform::joinPath(data, std::string(kKind) + ".json");
  auto spec = service::describeSelf(
      svc, name, "vorna pi-agent (propose changes, never execute)", std::string(kKind),
      {"pi", "run", "--name", name, "--config", configPath, "--log-file",
       platform::joinPath(data, service::kLogFileName)});
  if (!spec) return spec;
  // ConfigSource is the file these options point to; ConfigPath is the one in the service's data
  // directory, which the --config argument above names.
  spec->ConfigSource = configFilePath(opts);
  spec->ConfigPath = configPath;
  return spec;
}

base::Result<ServiceArgs> parseServiceOpts(const std::vector<std::string>& args, base::Io& io) {
  auto opts = parseFlags(args, io, [](base::FlagSet& fs, cliOpts& o) {
    fs.boolVar(&o.DryRun, "dry-run", "Print the unit and write nothing");
    fs.boolVar(&o.User, "user", "Install as a user service");
    fs.boolVar(&o.System, "system", "Install as a system service");
    fs.stringVar(&o.Name, "name", "Service unit name");
  });
  // The commands turn this failure into exit code 2 without printing the error themselves.
  if (!opts) return base::fail(opts.error());
  return ServiceArgs{
      .svc = {.DryRun = opts->DryRun, .User = opts->User, .System = opts->System, .BinDir = {}},
      .opts = *opts};
}

int cmdInstall(const std::vector<std::string>& args, base::Io& io) {
  auto parsed = parseServiceOpts(args, io);
  if (!parsed) return 2;
  auto spec = serviceSpec(parsed->svc, parsed->opts);
  if (!spec) return service::fail(io, "install", spec.error());
  return service::installCommand(io, parsed->svc, *spec, {.extraLines = {}, .endDryRun = false});
}

int cmdUninstall(const std::vector<std::string>& args, base::Io& io) {
  auto parsed = parseServiceOpts(args, io);
  if (!parsed) return 2;
  auto spec = serviceSpec(parsed->svc, parsed->opts);
  if (!spec) return service::fail(io, "uninstall", spec.error());
  return service::uninstallCommand(io, parsed->svc, *spec);
}

int cmdStatus(const std::vector<std::string>& args, base::Io& io) {
  auto opts = parseFlags(args, io);
  if (!opts) return 2;
  const auto merged = loadMerged(*opts, io.err);
  service::writeSettingsStatus(io.out, merged.path, merged.file);
  // A description that cannot be built does not stop the report: an empty one takes its place and
  // the command still returns 0.
  const service::Spec spec = serviceSpec({}, *opts).value_or(service::Spec{});
  service::writeServiceStatus(io.out, spec, config::absDir(opts->Dir));
  return 0;
}

}  // namespace vorna::pi
