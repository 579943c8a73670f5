#include "cap/cap.h"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <tuple>

#include "base/context.h"
#include "base/strings.h"
#include "cap/facts.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"

namespace vorna::cap {

namespace {

using namespace std::chrono_literals;

// Several steps ask about the same names (bash, python3, systemctl, the package managers); each
// is looked up once per snapshot so the steps agree with each other.
class Lookups {
 public:
  explicit Lookups(const LookupFn& fn) : fn_(fn) {}

  std::optional<std::string> find(std::string_view name) {
    auto it = seen_.find(name);
    if (it != seen_.end()) return it->second;
    std::optional<std::string> path;
    if (fn_) {
      if (auto r = fn_(name)) path = std::move(*r);
    }
    seen_.emplace(std::string(name), path);
    return path;
  }
  bool found(std::string_view name) { return find(name).has_value(); }

  // The same lookups for helpers that take a lookup operation.
  LookupFn asFn() {
    return [this](std::string_view name) -> base::Result<std::string> {
      if (auto p = find(name)) return *p;
      return base::fail("exec: \"" + std::string(name) + "\": executable file not found");
    };
  }

 private:
  const LookupFn& fn_;
  std::map<std::string, std::optional<std::string>, std::less<>> seen_;
};

// The first of names that is found, with its version when it tells one, else its path.
std::optional<std::string> interpreter(Lookups& look, const std::string& option,
                                       std::initializer_list<std::string_view> names,
                                       std::chrono::milliseconds limit) {
  for (auto name : names) {
    auto path = look.find(name);
    if (!path) continue;
    std::string version = probeVersion(*path, option, limit);
    return version.empty() ? *path : version;
  }
  return std::nullopt;
}

Facts discoverFacts(Lookups& look) {
  Facts f;
  f.CPUs = platform::usableCpus();
  std::vector<std::string> runtimes;
  for (std::string_view name : {"docker", "podman", "nerdctl"}) {
    if (look.found(name)) runtimes.emplace_back(name);
  }
  f.ContainerRuntimes = std::move(runtimes);
  f.PackageManager = packageManager(look.asFn());
  // Other platforms leave these to the overlay; here the host tells them.
  f.Kernel = platform::kernelRelease();
  f.MemoryMb = platform::totalMemoryMb();
  f.UptimeSeconds = platform::uptimeSeconds();
  f.Disks = mountedDisks();
  if (auto user = platform::userName()) f.User = *user;
  return f;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whole numbers are written without a fraction, as peers write them.
base::Json number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

base::Json textList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  base::Json arr = base::Json::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

}  // namespace

Capabilities Discover() {
  return Discover(Probe{});
}

Capabilities Discover(const Probe& probe) {
  Lookups look(probe.lookPath);
  Capabilities c;

  InterpreterMap interpreters;
  interpreters["python"] = interpreter(look, "-V", {"python3", "python"}, probe.versionTimeout);
  // Asking bash for its version costs a process and tells requirements nothing they use.
  interpreters["bash"] = look.find("bash");
  interpreters["powershell"] = interpreter(look, "-v", {"pwsh"}, probe.versionTimeout);

  std::vector<std::string> commands;
  for (auto name : probedCommands) {
    if (look.found(name)) commands.emplace_back(name);
  }
  c.Commands = std::move(commands);

  std::vector<std::string> words = {"filesystem",  "network",      "workflow_v2",
                                    "workflow_v3", "agent_blocks", "self_update"};
  if (look.found("systemctl")) {
    words.emplace_back("systemd");
    words.emplace_back("service_restart");
  }
  c.Capabilities = std::move(words);

  std::vector<std::string> shells;
  if (interpreters["bash"]) shells.emplace_back("bash");
  if (interpreters["powershell"]) shells.emplace_back("powershell");
  c.Shells = std::move(shells);
  c.Interpreters = std::move(interpreters);

  std::tie(c.Distribution, c.Version) = osRelease(probe.osReleasePath);
  c.Facts = discoverFacts(look);

  // The real host, never a fixed value: requirement checks must fail on a system the agent
  // does not run on.
  c.OS = platform::hostOS();
  c.Architecture = platform::hostArch();
  // Windows has no init system to report (and under Wine the marker path would name the Linux
  // host's own).
  if (c.OS != "windows" && systemdRunning(probe.systemdMarker)) c.Init = "systemd";
  return c;
}

Facts DiscoverFacts() {
  return DiscoverFacts(Probe{});
}

Facts DiscoverFacts(const Probe& probe) {
  Lookups look(probe.lookPath);
  return discoverFacts(look);
}

std::string probeVersion(const std::string& program, const std::string& option,
                         std::chrono::milliseconds limit) {
  auto ctx = base::Context::background().withTimeout(limit);
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {option};
  spec.combineOutput = true;
  // A version line is short; the bound only protects against a program that floods its output.
  spec.maxOutputBytes = 1 << 20;
  spec.drainWait = 500ms;
  auto r = platform::runProcess(ctx, spec);
  if (!r.started || r.killed) return {};
  return extractVersion(r.output);
}

// Matches \d+\.\d+\.\d+|\d+\.\d+ by hand: a regular-expression engine that backtracks
// recursively can exhaust the stack on a long run of digits in hostile output. Digits and dots
// never overlap, so each group is simply the longest digit run, and a start inside a run fails
// exactly when the start of that run fails.
std::string extractVersion(std::string_view text) {
  auto runEnd = [&](std::size_t i) {
    while (i < text.size() && isDigit(text[i])) ++i;
    return i;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end1 = runEnd(i);
    if (end1 + 1 < text.size() && text[end1] == '.' && isDigit(text[end1 + 1])) {
      std::size_t end2 = runEnd(end1 + 1);
      if (end2 + 1 < text.size() && text[end2] == '.' && isDigit(text[end2 + 1])) {
        return std::string(text.substr(i, runEnd(end2 + 1) - i));
      }
      return std::string(text.substr(i, end2 - i));
    }
    i = end1;
  }
  return {};
}

std::pair<std::string, std::string> osRelease(const std::string& path) {
  std::pair<std::string, std::string> out;
  // A few dozen short lines; a file beyond this (or a device, or a FIFO) is not one.
  constexpr std::size_t kMaxOsRelease = 64 * 1024;
  auto text = platform::readFile(path, kMaxOsRelease);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && quote(value.back())) value.remove_suffix(1);
    if (key == "ID") out.first = value;
    if (key == "VERSION_ID") out.second = value;
  }
  return out;
}

std::string packageManager(const LookupFn& lookup) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"apt-get", "apt"},   {"dnf", "dnf"},       {"yum", "yum"},   {"apk", "apk"},
      {"zypper", "zypper"}, {"pacman", "pacman"}, {"brew", "brew"}, {"winget", "winget"}};
  for (const auto& [program, name] : kTable) {
    if (lookup && lookup(program)) return std::string(name);
  }
  return {};
}

base::Json toJson(const Disk& disk) {
  base::Json j = base::Json::object();
  j["mount"] = disk.Mount;
  j["sizeGb"] = number(disk.SizeGb);
  j["usedPct"] = number(disk.UsedPct);
  return j;
}

base::Json toJson(const Facts& facts) {
  base::Json j = base::Json::object();
  if (!facts.Kernel.empty()) j["kernel"] = facts.Kernel;
  if (facts.CPUs != 0) j["cpus"] = facts.CPUs;
  if (facts.MemoryMb != 0) j["memoryMb"] = facts.MemoryMb;
  if (facts.UptimeSeconds != 0) j["uptimeSeconds"] = facts.UptimeSeconds;
  if (!facts.PackageManager.empty()) j["packageManager"] = facts.PackageManager;
  j["containerRuntimes"] = textList(facts.ContainerRuntimes);
  if (!facts.User.empty()) j["user"] = facts.User;
  if (facts.Disks) {
    base::Json disks = base::Json::array();
    for (const auto& d : *facts.Disks) disks.push_back(toJson(d));
    j["disks"] = std::move(disks);
  } else {
    j["disks"] = nullptr;
  }
  return j;
}

base::Json toJson(const Capabilities& caps) {
  base::Json j = base::Json::object();
  j["os"] = caps.OS;
  if (!caps.Distribution.empty()) j["distribution"] = caps.Distribution;
  if (!caps.Version.empty()) j["version"] = caps.Version;
  j["architecture"] = caps.Architecture;
  if (!caps.Init.empty()) j["init"] = caps.Init;
  j["shells"] = textList(caps.Shells);
  if (caps.Interpreters) {
    base::Json m = base::Json::object();  // std::map iterates in sorted key order
    for (const auto& [name, value] : *caps.Interpreters) {
      if (value) {
        m[name] = *value;
      } else {
        m[name] = nullptr;
      }
    }
    j["interpreters"] = std::move(m);
  } else {
    j["interpreters"] = nullptr;
  }
  j["commands"] = textList(caps.Commands);
  j["capabilities"] = textList(caps.Capabilities);
  if (caps.Facts) j["facts"] = toJson(*caps.Facts);
  return j;
}

}  // namespace vorna::cap
