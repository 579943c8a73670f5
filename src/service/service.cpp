#include "service/service.h"

#include <charconv>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/strings.h"
#include "config/config.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/quote.h"

namespace vorna::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSC = "sc.exe";
// A query answers in a few lines; anything longer is cut from the front.
constexpr std::size_t kMaxQueryOutput = 64 * 1024;
// How often a stopping service is asked whether it has stopped.
constexpr auto kStopPoll = std::chrono::milliseconds(250);
constexpr auto kBinaryMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

std::string limitText(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

base::MaybeError runLimited(std::string_view program, const std::vector<std::string>& args,
                            base::Duration limit) {
  std::string what(program);
  if (!args.empty()) what += " " + args.front();
  const auto ctx = base::Context::background().withTimeout(limit);
  platform::ProcessSpec ps;
  ps.program = std::string(program);
  ps.args = args;
  ps.outputToStderr = true;
  const auto res = platform::runProcess(ctx, ps);
  if (!res.started) return base::Error(what + ": " + res.startError);
  if (res.killed) return base::Error(what + ": no answer within " + limitText(limit) + "; killed");
  if (res.signaled) return base::Error(what + ": ended by a signal");
  if (!res.success()) return base::Error(what + ": exit status " + std::to_string(res.exitCode()));
  return std::nullopt;
}

// The query's standard output, or nullopt when sc.exe is missing, fails or takes too long.
std::optional<std::string> query(const Spec& spec, const Ops& ops,
                                 std::string_view verb = "query") {
  const auto found = ops.lookPath(kSC);
  if (!found) return std::nullopt;
  const auto ctx = base::Context::background().withTimeout(ops.timeout);
  platform::ProcessSpec ps;
  ps.program = *found;
  ps.args = {std::string(verb), serviceName(spec)};
  ps.combineOutput = false;
  ps.maxOutputBytes = kMaxQueryOutput;
  auto res = platform::runProcess(ctx, ps);
  if (!res.success() || res.killed) return std::nullopt;
  return std::move(res.output);
}

// The process the service runs in, before it is stopped; 0 when unknown.
std::uint32_t servicePid(const Spec& spec, const Ops& ops) {
  const auto out = query(spec, ops, "queryex");
  return out ? queryexPid(*out) : 0;
}

// The manager reports a service stopped once it said so, which may be before its process has
// ended and released the program's file. An unwatchable process is left to the copy, which
// reports a file still in use.
base::MaybeError waitForServiceProcess(const Spec& spec, std::uint32_t pid, const Ops& ops) {
  if (pid == 0) return std::nullopt;
  const auto ended = ops.waitForExit(pid, ops.timeout);
  if (!ended || *ended) return std::nullopt;
  return base::Error("service " + serviceName(spec) + " process " + std::to_string(pid) +
                     " still running after " + limitText(ops.timeout));
}

// Registers the service's event source with the installed program as its message file. Without
// administrator rights the key cannot be written: the service still runs, its events without
// their texts, so this only warns.
std::optional<std::string> registerEvents(const Spec& spec, const Ops& ops) {
  const std::string exe = platform::absPath(spec.BinPath).value_or(spec.BinPath);
  if (auto err = ops.registerEvents(serviceName(spec), exe)) return "warning: " + err->message();
  return std::nullopt;
}

// Stops the service when it exists and is not stopped, and waits (up to the command limit) until
// the manager reports it stopped and its process has ended. `stopped` says whether a stop was
// asked for. Without sc.exe there is nothing to stop; the registration then fails on its own.
base::MaybeError stopBeforeReplacing(const Spec& spec, const Ops& ops, bool& stopped) {
  stopped = false;
  auto state = query(spec, ops);
  const auto isStopped = [](const std::optional<std::string>& out) {
    return !out || out->find("FAILED") != std::string::npos ||
           out->find("STOPPED") != std::string::npos;
  };
  if (isStopped(state)) return std::nullopt;
  stopped = true;
  const std::uint32_t pid = servicePid(spec, ops);
  (void)ops.runCommand(kSC, {"stop", serviceName(spec)}, ops.timeout);
  const auto deadline = base::Clock::now() + ops.timeout;
  for (;;) {
    state = query(spec, ops);
    if (isStopped(state)) return waitForServiceProcess(spec, pid, ops);
    if (base::Clock::now() >= deadline) {
      return base::Error("service " + serviceName(spec) + " still running after " +
                         limitText(ops.timeout));
    }
    base::sleepFor(base::Context::background(), kStopPoll);
  }
}

base::MaybeError needSC(const Ops& ops) {
  if (!ops.lookPath(kSC) && !ops.lookPath("sc")) {
    return base::Error("sc.exe not found; cannot register the Windows service");
  }
  return std::nullopt;
}

std::string displayName(const Spec& spec) {
  return spec.DisplayName.empty() ? "vorna " + serviceName(spec) : spec.DisplayName;
}

base::Error fsError(const std::string& what, const std::error_code& ec) {
  return base::Error(what + ": " + ec.message());
}

// A directory made owner-only when missing, and trusted either way.
base::MaybeError privateDir(const std::string& dir) {
  if (auto err = platform::mkdirAll(dir)) return err;
  return platform::checkTrusted(dir);
}

}  // namespace

Ops::Ops()
    : lookPath([](std::string_view name) { return platform::lookPath(name); }),
      runCommand(runLimited),
      waitForExit([](std::uint32_t pid, base::Duration limit) {
        return platform::waitForExit(base::Context::background().withTimeout(limit), pid);
      }),
      registerEvents([](std::string_view name, std::string_view exe) {
        return platform::registerEventSource(name, exe);
      }),
      removeEvents([](std::string_view name) { return platform::removeEventSource(name); }) {}

std::string Quote(std::string_view arg) {
  return platform::quoteWindowsArgument(arg);
}

std::string JoinCommand(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(args[i]);
  }
  return out;
}

std::string Spec::commandLine() const {
  if (!base::isBlank(CommandLine)) return CommandLine;
  if (BinPath.empty()) return "";
  std::vector<std::string> all{BinPath};
  all.insert(all.end(), Args.begin(), Args.end());
  return JoinCommand(all);
}

std::string serviceName(const Spec& spec) {
  if (!spec.Name.empty()) return spec.Name;
  return spec.Kind == "pi-agent" ? "vorna-pi-agent" : "vorna-agent";
}

std::string BinaryName(const Spec& spec) {
  std::string name = serviceName(spec);
  if (base::hasSuffix(base::asciiLower(name), ".exe")) return name;
  return name + ".exe";
}

std::string DefaultBinDir() {
  std::string base(base::trimSpace(platform::getEnv("ProgramFiles")));
  if (base.empty()) base = "C:\\Program Files";
  return platform::joinPath(base, "vorna");
}

std::string BinPath(const Options& opts, const Spec& spec) {
  const std::string_view dir = base::trimSpace(opts.BinDir);
  const std::string chosen = dir.empty() ? DefaultBinDir() : std::string(dir);
  return platform::joinPath(chosen, BinaryName(spec));
}

std::string DataDir(std::string_view serviceName) {
  std::string base(base::trimSpace(platform::getEnv("ProgramData")));
  if (base.empty()) base = platform::systemConfigRoot();
  return platform::joinPath(platform::joinPath(base, "vorna"), serviceName);
}

std::string WindowsSCCommand(const Spec& spec) {
  // Each value quoted as sc.exe reads its arguments back, so that the line can be run as shown.
  return "sc.exe create " + Quote(serviceName(spec)) + " binPath= " + Quote(spec.commandLine()) +
         " start= auto DisplayName= " + Quote(displayName(spec));
}

Rendered Render(const Spec& spec) {
  return {.Name = serviceName(spec), .Text = WindowsSCCommand(spec)};
}

InstallResult Install(const Options& opts, Spec spec, const Ops& ops) {
  if (spec.BinPath.empty()) spec.BinPath = BinPath(opts, spec);
  if (base::isBlank(spec.CommandLine)) spec.CommandLine = spec.commandLine();
  InstallResult out{.rendered = Render(spec).Text, .err = std::nullopt};
  if (opts.DryRun) return out;
  // Without the service manager's tool nothing can be registered: nothing is copied either.
  if (auto err = needSC(ops)) {
    out.err = std::move(err);
    return out;
  }
  if (auto err = placeData(spec)) {
    out.err = std::move(err);
    return out;
  }
  if (!spec.Source.empty()) {
    // Windows cannot replace the file of a running program: a service that runs from the target
    // is stopped before the copy, and started again on the old binary when the copy fails.
    bool stopped = false;
    if (!sameFile(spec.Source, spec.BinPath)) {
      if (auto err = stopBeforeReplacing(spec, ops, stopped)) {
        out.err = base::wrap("copy binary to " + spec.BinPath, *err);
        return out;
      }
    }
    if (auto err = installBinary(spec.Source, spec.BinPath, ops)) {
      if (stopped) (void)ops.runCommand(kSC, {"start", serviceName(spec)}, ops.timeout);
      out.err = base::wrap("copy binary to " + spec.BinPath, *err);
      return out;
    }
  }
  if (auto warning = registerEvents(spec, ops)) out.warnings.push_back(std::move(*warning));
  out.err = windowsInstall(spec, ops);
  return out;
}

base::MaybeError placeData(const Spec& spec) {
  if (!spec.ConfigPath.empty()) {
    const std::string dir = platform::dirName(spec.ConfigPath);
    if (auto err = privateDir(dir)) return base::wrap("service directory", *err);
    // Whoever may change the folder above may replace the service's own.
    if (auto err = platform::checkTrusted(platform::dirName(dir))) {
      return base::wrap("service directory", *err);
    }
  }
  for (const auto& dir : spec.PrivateDirs) {
    if (auto err = privateDir(dir)) return base::wrap("service directory", *err);
  }
  if (spec.ConfigSource.empty() || spec.ConfigPath.empty() ||
      sameFile(spec.ConfigSource, spec.ConfigPath)) {
    return std::nullopt;
  }
  const std::string what = "copy configuration " + spec.ConfigSource + " to " + spec.ConfigPath;
  if (!platform::exists(spec.ConfigSource)) {
    if (platform::exists(spec.ConfigPath)) return std::nullopt;  // an update keeps it
    return base::Error(what + ": " + spec.ConfigSource + " not found; enroll first");
  }
  auto read = config::ReadFile(spec.ConfigSource);
  if (read.err) return base::wrap(what, *read.err);
  read.file.Workdir.clear();
  read.file.StateDir.clear();
  if (auto saved = config::SavePath(spec.ConfigPath, read.file); !saved) {
    return base::wrap(what, saved.error());
  }
  return std::nullopt;
}

base::MaybeError installBinary(std::string_view source, std::string_view target, const Ops& ops) {
  if (source.empty() || target.empty()) return std::nullopt;
  const auto src = platform::absPath(source);
  if (!src) return src.error();
  const auto dst = platform::absPath(target);
  if (!dst) return dst.error();
  if (sameFile(*src, *dst)) {
    maybeRestorecon(*dst, ops);
    return std::nullopt;
  }
  if (auto err = platform::makeDirs(platform::dirName(*dst), kBinaryMode)) return err;

  // The copy lands beside the target and is renamed over it, so a running binary at the target
  // keeps its old file and readers never see a partial one.
  const std::string tmp = *dst + ".tmp";
  const fs::path tmpPath = platform::fsPath(tmp);
  std::error_code ec;
  const auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(tmpPath, ignored);
  };
  // A temporary file left by an interrupted copy goes first: the C++ library for Windows refuses
  // to copy over any existing file ("File exists"), as it takes every two files of one volume
  // for the same file.
  cleanup();
  fs::copy_file(platform::fsPath(*src), tmpPath, ec);
  if (!ec) fs::permissions(tmpPath, kBinaryMode, ec);
  if (ec) {
    cleanup();
    return fsError("copy " + *src + " to " + tmp, ec);
  }
  fs::rename(tmpPath, platform::fsPath(*dst), ec);
  if (ec) {
    cleanup();
    return fsError("rename " + tmp + " to " + *dst, ec);
  }
  fs::permissions(platform::fsPath(*dst), kBinaryMode, ec);
  if (ec) return fsError("chmod " + *dst, ec);
  maybeRestorecon(*dst, ops);
  return std::nullopt;
}

bool sameFile(std::string_view a, std::string_view b) {
  std::error_code ec;
  const bool same = fs::equivalent(platform::fsPath(a), platform::fsPath(b), ec);
  return same && !ec;
}

void maybeRestorecon(std::string_view path, const Ops& ops) {
  const auto found = ops.lookPath("restorecon");
  if (!found) return;
  (void)ops.runCommand(*found, {std::string(path)}, ops.timeout);
}

base::MaybeError windowsInstall(const Spec& spec, const Ops& ops) {
  if (auto err = needSC(ops)) return err;
  const std::string name = serviceName(spec);
  const bool existed = !ops.runCommand(kSC, {"query", name}, ops.timeout);
  // A service that exists keeps its registration: create fails, and that is fine.
  (void)ops.runCommand(kSC,
                       {"create", name, "binPath=", spec.commandLine(), "start=", "auto",
                        "DisplayName=", displayName(spec)},
                       ops.timeout);
  if (existed) (void)ops.runCommand(kSC, {"stop", name}, ops.timeout);
  return ops.runCommand(kSC, {"start", name}, ops.timeout);
}

base::MaybeError Uninstall(const Options& opts, const Spec& spec, const Ops& ops) {
  if (opts.DryRun) return std::nullopt;
  const std::string name = serviceName(spec);
  (void)ops.runCommand(kSC, {"stop", name}, ops.timeout);
  auto err = ops.runCommand(kSC, {"delete", name}, ops.timeout);
  auto removed = ops.removeEvents(name);
  return err ? err : removed;
}

std::uint32_t queryexPid(std::string_view out) {
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view line = base::trimSpace(out.substr(at, end - at));
    at = end + 1;
    if (!line.starts_with("PID")) continue;
    const std::string_view rest = base::trimSpace(line.substr(3));
    if (!rest.starts_with(':')) continue;
    const std::string_view digits = base::trimSpace(rest.substr(1));
    std::uint32_t pid = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return pid;
    return 0;
  }
  return 0;
}

bool unitInstalled(const Spec& spec, const Ops& ops) {
  const auto out = query(spec, ops);
  return out && out->find("FAILED") == std::string::npos;
}

base::MaybeError Control(std::string_view action, const Options&, const Spec& spec,
                         const Ops& ops) {
  const std::string name = serviceName(spec);
  if (!unitInstalled(spec, ops)) {
    return base::Error("service " + name + " is not installed; run: vorna-agent install");
  }
  return ops.runCommand(kSC, {std::string(action), name}, ops.timeout);
}

Options ResolveScope(const Options& opts, const Spec& spec, const Ops& ops) {
  if (opts.User || opts.System) return opts;
  if (unitInstalled(spec, ops)) return Options{.System = true};
  return Options{.User = true};
}

std::string IsActive(const Options&, const Spec& spec, const Ops& ops) {
  const auto out = query(spec, ops);
  if (!out) return "unknown";
  if (out->find("RUNNING") != std::string::npos) return "active";
  if (out->find("STOPPED") != std::string::npos) return "inactive";
  return "unknown";
}

}  // namespace vorna::service
