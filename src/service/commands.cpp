#include "service/commands.h"

#include "base/credentials.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::service {

std::string lastElement(const std::string& path) {
  return platform::utf8Path(platform::fsPath(platform::cleanPath(path)).filename());
}

base::Result<Spec> describeSelf(const Options& opts, std::string name, std::string displayName,
                                std::string kind, std::vector<std::string> args) {
  auto exe = platform::executablePath();
  if (!exe) return base::fail(exe.error());
  auto source = platform::absPath(*exe);
  if (!source) return base::fail(source.error());
  Spec spec;
  spec.Name = std::move(name);
  spec.DisplayName = std::move(displayName);
  spec.Kind = std::move(kind);
  spec.Source = *source;
  spec.BinPath = BinPath(opts, spec);
  std::vector<std::string> line{spec.BinPath};
  line.insert(line.end(), args.begin(), args.end());
  spec.Args = std::move(args);
  spec.CommandLine = JoinCommand(line);
  return spec;
}

int fail(base::Io& io, std::string_view what, const base::Error& err) {
  io.err << what << ": " << err.message() << "\n";
  return 1;
}

int installCommand(base::Io& io, const Options& opts, const Spec& spec,
                   const InstallOutput& output) {
  const auto res = Install(opts, spec);
  for (const auto& line : res.warnings) io.err << line << "\n";
  if (res.err) return fail(io, "install", *res.err);
  if (opts.DryRun) {
    io.out << res.rendered;
    if (output.endDryRun && !res.rendered.ends_with('\n')) io.out << "\n";
    return 0;
  }
  io.out << "installed " << spec.BinPath << "\n"
         << "unit " << spec.Name << "\n";
  for (const auto& line : output.extraLines) io.out << line << "\n";
  io.out << "service " << IsActive(opts, spec) << "\n";
  return 0;
}

int uninstallCommand(base::Io& io, const Options& opts, const Spec& spec) {
  if (opts.DryRun) {
    // What would run, and nothing else: a dry run uninstalls nothing, so it does not say so.
    for (const char* action : {"stop", "delete"}) {
      io.out << JoinCommand({"sc.exe", action, spec.Name}) << "\n";
    }
    return 0;
  }
  if (auto err = Uninstall(opts, spec)) return fail(io, "uninstall", *err);
  io.out << "uninstalled " << spec.Name << "\n";
  return 0;
}

void writeSettingsStatus(std::ostream& out, const std::string& path, const config::File& f) {
  // The server URL may carry a password in its user information.
  out << "config: " << path << "\n"
      << "kind: " << f.Kind << "\n"
      << "server: " << base::redactURL(f.Server) << "\n"
      << "hostname: " << f.Hostname << "\n"
      << "agentId: " << f.AgentID << "\n"
      << "token: " << base::maskToken(f.Token) << "\n"
      << "secret: " << base::maskSecret(f.Secret) << "\n";
}

void writeServiceStatus(std::ostream& out, const Spec& spec, std::string_view dir) {
  out << "service: " << IsActive(ResolveScope({}, spec), spec) << "\n";
  const auto kinds = config::ListKindsAt(dir);
  if (kinds && !kinds->empty()) {
    std::string joined;
    for (const auto& k : *kinds) joined += (joined.empty() ? "" : ", ") + k;
    out << "installed: " << joined << "\n";
  }
}

}  // namespace vorna::service
