// What this host offers: a capability snapshot taken on demand, and the operator's overlay that
// corrects or extends it. Nothing is cached between snapshots, so a tool installed while the agent
// runs shows up in the next one. Every function here is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/platform.h"

namespace vorna::cap {

// One mounted file system.
struct Disk {
  std::string Mount;
  double SizeGb = 0;   // GiB
  double UsedPct = 0;  // percent
};

// Host facts. The lists are empty (not absent) unless an overlay removed them.
struct Facts {
  std::string Kernel;
  std::int64_t CPUs = 0;
  std::int64_t MemoryMb = 0;
  std::int64_t UptimeSeconds = 0;
  std::string PackageManager;
  std::optional<std::vector<std::string>> ContainerRuntimes = std::vector<std::string>{};
  std::string User;
  std::optional<std::vector<Disk>> Disks = std::vector<Disk>{};
};

// Interpreter name -> version, or the program's path when it gave no version, or nullopt when
// it is not installed (or the overlay said so).
using InterpreterMap = std::map<std::string, std::optional<std::string>>;

// A capability snapshot. A snapshot owns all its parts: copies share nothing. A list or map is
// nullopt only after an overlay set it to null; it is then reported as JSON null.
struct Capabilities {
  std::string OS;
  std::string Distribution;
  std::string Version;
  std::string Architecture;
  std::string Init;
  std::optional<std::vector<std::string>> Shells = std::vector<std::string>{};
  std::optional<InterpreterMap> Interpreters = InterpreterMap{};
  std::optional<std::vector<std::string>> Commands = std::vector<std::string>{};
  std::optional<std::vector<std::string>> Capabilities = std::vector<std::string>{};
  std::optional<::vorna::cap::Facts> Facts;
};

// Program lookup: the program's full path, or an error when it is not found.
using LookupFn = std::function<base::Result<std::string>(std::string_view)>;

// A version probe still running after this counts as having printed nothing, so a hanging
// interpreter cannot stall a job.
inline constexpr std::chrono::milliseconds kVersionTimeout{3000};

// Where discovery looks. The defaults describe the real host; tests point them elsewhere.
struct Probe {
  // Never resolves a name through the current directory.
  LookupFn lookPath = [](std::string_view name) { return platform::lookPath(name); };
  std::string osReleasePath = "/etc/os-release";
  // Present while systemd is the running init system.
  std::string systemdMarker = "/run/systemd/system";
  std::chrono::milliseconds versionTimeout = kVersionTimeout;
};

// The well-known tools whose presence is reported in `Commands`, in report order.
inline constexpr std::array<std::string_view, 21> probedCommands = {
    "systemctl", "df",  "journalctl", "docker", "podman", "curl", "apt-get",
    "dnf",       "yum", "apk",        "zypper", "pacman", "git",  "python3",
    "tar",       "sh",  "bash",       "ss",     "ip",     "free", "uptime"};

// A new snapshot of this host. Never fails: whatever cannot be learned stays empty or absent.
// Looks each program name up at most once, reads the os-release file once and starts at most
// two version probes.
Capabilities Discover();
Capabilities Discover(const Probe& probe);

// New host facts. Never fails.
Facts DiscoverFacts();
Facts DiscoverFacts(const Probe& probe);

// Runs `program option` (no shell) and returns the first version number in its combined output,
// also after a non-zero exit; empty when it could not start, printed none, or outlived `limit`.
std::string probeVersion(const std::string& program, const std::string& option,
                         std::chrono::milliseconds limit = kVersionTimeout);

// The leftmost "major.minor.patch" or "major.minor" run of ASCII digits in text (the three-part
// form preferred at the same position); empty when there is none.
std::string extractVersion(std::string_view text);

// The "ID" and "VERSION_ID" values of an os-release file, without surrounding quotes; both empty
// when the file cannot be opened.
std::pair<std::string, std::string> osRelease(const std::string& path);

// The reported name of the first package manager that `lookup` finds; empty when none is.
std::string packageManager(const LookupFn& lookup);

// The JSON form the middleware expects: keys in record order, empty optional texts and numbers
// left out, interpreter names sorted, absent lists and entries as null.
base::Json toJson(const Capabilities& caps);
base::Json toJson(const Facts& facts);
base::Json toJson(const Disk& disk);

// An overlay is a short JSON object written by an operator; larger files are refused.
inline constexpr std::size_t kMaxOverlayFile = 1 << 20;

// Applies the overlay file at `path` to snap and returns the result. Silent: an empty path, an
// unreadable file or one that is not a JSON object (or null) returns snap unchanged, and a key
// whose value has the wrong type leaves its field as discovered.
Capabilities mergeCapabilities(const std::string& path, Capabilities snap);

// The same merge with the overlay's text already read.
Capabilities mergeOverlay(std::string_view text, Capabilities snap);

// Every snapshot must advertise "workflow_v2": appends it when the list lacks it (creating the
// list when an overlay removed it).
void ensureWorkflowV2(Capabilities& caps);

}  // namespace vorna::cap
