// Installs a personality of the program as a service of the Windows service control manager,
// driven through its command-line program sc.exe, and removes, starts, stops and queries it.
// Callers describe the service in a `Spec` record; this module knows nothing of options or
// settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna::service {

// One service.
struct Spec {
  std::string Name{};         // empty: "vorna-pi-agent" for Kind "pi-agent", else "vorna-agent"
  std::string DisplayName{};  // empty: "vorna " and the service name
  std::string CommandLine{};  // blank: built from BinPath and Args
  std::string Kind{};         // "agent" or "pi-agent"
  std::string BinPath{};      // empty: computed by BinPath()
  std::vector<std::string> Args{};
  std::string Source{};  // the executable copied to BinPath; empty: nothing is copied
  // The configuration install copies to ConfigPath (empty: none is copied). Its directory and the
  // one above it are made owner-only, or must be so already.
  std::string ConfigSource{};
  std::string ConfigPath{};
  // More directories install makes owner-only: the service's state and working directories.
  std::vector<std::string> PrivateDirs{};

  // CommandLine when not blank; otherwise BinPath and Args quoted and joined (empty without a
  // BinPath).
  std::string commandLine() const;
};

// The caller's choices. A service runs as the system account, so its program always lies in
// the machine-wide directory, whichever scope is asked for: a per-user directory is writable by
// that user, who could replace what the system account runs.
struct Options {
  bool DryRun = false;
  bool User = false;
  bool System = false;
  std::string BinDir{};  // blank: the scope's default directory
};

// How long one run of sc.exe (or restorecon) may take before it is killed.
inline constexpr base::Duration kCommandTimeout = std::chrono::seconds(60);

// The program lookups and runs that touch the system, replaceable by tests. The defaults find
// programs on the search path and run them through the platform's launcher.
struct Ops {
  // The path of an executable found on the search path (never the current directory).
  std::function<base::Result<std::string>(std::string_view name)> lookPath;
  // Runs program (a bare name is looked up on the search path) with args, its output going to
  // this process's standard error; an error naming the program and its first argument when it
  // cannot start, exits non-zero, or is still running after `limit` (it is then killed).
  std::function<base::MaybeError(std::string_view program, const std::vector<std::string>& args,
                                 base::Duration limit)>
      runCommand;
  // Waits up to `limit` for the process `pid` to end (platform::waitForExit): true once it has.
  std::function<base::Result<bool>(std::uint32_t pid, base::Duration limit)> waitForExit;
  // Registers the event source `name` with the program `exe` as its message file, and removes it
  // (platform::registerEventSource, platform::removeEventSource).
  std::function<base::MaybeError(std::string_view name, std::string_view exe)> registerEvents;
  std::function<base::MaybeError(std::string_view name)> removeEvents;
  // The limit of every run, the captured queries included.
  base::Duration timeout = kCommandTimeout;

  Ops();
};

// The argument as it stands in a command line that Windows programs read back unchanged
// (platform::quoteWindowsArgument): as it is when non-empty and free of spaces, tabs, line feeds,
// vertical tabs and double quotes; otherwise in double quotes, each inner quote after a
// backslash and the backslashes before a quote or the closing quote doubled. An empty argument
// is "" and keeps its place.
std::string Quote(std::string_view arg);
// Each argument quoted, joined with single spaces.
std::string JoinCommand(const std::vector<std::string>& args);

// The service name: Name when not empty, otherwise the default by Kind.
std::string serviceName(const Spec& spec);
// The installed binary's file name: the service name, with ".exe" appended unless it already ends
// in ".exe" in any case.
std::string BinaryName(const Spec& spec);
// The default binary directory: ProgramFiles (or "C:\Program Files") joined with "vorna". Only
// administrators may change what lies there.
std::string DefaultBinDir();
// BinDir (trimmed) or the default directory, joined with BinaryName.
std::string BinPath(const Options& opts, const Spec& spec);

// The directory of the service's own files (configuration, state, working directory, log):
// ProgramData (or platform::systemConfigRoot()), "vorna" and the service name. Install makes it
// owner-only: the installing administrator, the system account and the Administrators.
std::string DataDir(std::string_view serviceName);
// The service's log file in its data directory.
inline constexpr std::string_view kLogFileName = "service.log";

// The registration command as one line for display, each value quoted by Quote, so that it can be
// run as shown; the program itself never runs this text.
std::string WindowsSCCommand(const Spec& spec);

struct Rendered {
  std::string Name{};  // the service name
  std::string Text;    // WindowsSCCommand
};
Rendered Render(const Spec& spec);

// What Install did: the rendered registration command, and the error (none on success). The text
// is filled once the binary path and the command line are known, also when a later step fails.
struct InstallResult {
  std::string rendered;
  base::MaybeError err;
  // Lines for the operator about steps that failed without failing the install.
  std::vector<std::string> warnings{};
};

// Fills BinPath and CommandLine when empty, renders, and unless DryRun: finds sc.exe, makes the
// data directories owner-only, copies the configuration (keeping the one in place when the source
// is missing), copies Source into place (first stopping a service that runs from it and waiting
// for its process to end), registers the event source (a warning when that fails) and registers
// and (re)starts the service.
InstallResult Install(const Options& opts, Spec spec, const Ops& ops = Ops());

// The service's own directories, made owner-only when missing and trusted either way (the one
// above the configuration's too: whoever may change it may replace the service's own), and its
// configuration copied from ConfigSource when that is set. The service's command line names its
// state and working directories, so the per-user ones that enrolling wrote into the source are
// left out of the copy. An update keeps the configuration in place when the source is missing.
base::MaybeError placeData(const Spec& spec);

// Stops and deletes the service and removes its event source (nothing under DryRun). The binary
// and configuration stay. The error is the deletion's, else the removal's.
base::MaybeError Uninstall(const Options& opts, const Spec& spec, const Ops& ops = Ops());

// Runs sc.exe with the action word and the service name when the service exists; otherwise
// "service <name> is not installed; run: vorna-agent install".
base::MaybeError Control(std::string_view action, const Options& opts, const Spec& spec,
                         const Ops& ops = Ops());

// opts unchanged when a scope is set; otherwise System for an installed service, else User.
Options ResolveScope(const Options& opts, const Spec& spec, const Ops& ops = Ops());

// "active" (the query says RUNNING), "inactive" (STOPPED) or "unknown" (anything else, including
// a query that failed or a pending state).
std::string IsActive(const Options& opts, const Spec& spec, const Ops& ops = Ops());

// Internal steps, exposed for the tests.

// Copies source to target through target+".tmp" and a rename, so target is never seen half
// written; both made absolute first. The same file on both sides (by identity) copies nothing.
// Empty paths do nothing. New directories and the binary get mode 0755 where modes exist.
base::MaybeError installBinary(std::string_view source, std::string_view target,
                               const Ops& ops = Ops());
// Whether both paths name one existing file.
bool sameFile(std::string_view a, std::string_view b);
// Runs restorecon on path when it is on the search path, so that the copied binary gets the
// label its directory calls for; its failure does not matter.
void maybeRestorecon(std::string_view path, const Ops& ops = Ops());
// The registration sequence: query, create, stop when it existed, start.
base::MaybeError windowsInstall(const Spec& spec, const Ops& ops = Ops());
// The process id in the output of `sc.exe queryex` ("PID : 1234"); 0 when there is none.
std::uint32_t queryexPid(std::string_view out);
// Whether the query of the service succeeds without "FAILED" in its output.
bool unitInstalled(const Spec& spec, const Ops& ops = Ops());

}  // namespace vorna::service
