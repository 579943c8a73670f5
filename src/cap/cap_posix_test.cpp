// Discovery on POSIX, against fake programs written as shell scripts on the search path.
#include "cap/cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "base/json.h"
#include "cap/facts.h"
#include "platform/host.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::cap {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A host whose search path is one temporary directory of fake programs.
class FakeHost {
 public:
  FakeHost() { env_.set("PATH", bin_.path()); }

  // An executable shell script named `name` whose body is `body`.
  std::string program(const std::string& name, const std::string& body = "exit 0") {
    std::string path = bin_ / name;
    testing::writeText(path, "#!/bin/sh\n" + body + "\n");
    testing::makeExecutable(path);
    return path;
  }

  std::string dir() const { return bin_.path(); }

  Probe probe() const {
    Probe p;
    p.osReleasePath = bin_ / "no-os-release";
    p.systemdMarker = bin_ / "no-systemd";
    return p;
  }

 private:
  testing::TempDir bin_;
  testing::ScopedEnv env_;
};

// Keys of obj in order.
std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

TEST(CapDiscover, HostWithoutAnyProbedProgram) {
  FakeHost host;
  Json j = toJson(Discover(host.probe()));

  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"os", "architecture", "shells", "interpreters",
                                                 "commands", "capabilities", "facts"}));
  EXPECT_EQ(j["shells"], Json::array());
  EXPECT_EQ(j["commands"], Json::array());
  EXPECT_EQ(base::encodeJson(j["interpreters"]),
            R"({"bash":null,"powershell":null,"python":null})");
  EXPECT_EQ(j["capabilities"], Json({"filesystem", "network", "workflow_v2", "workflow_v3",
                                     "agent_blocks", "self_update"}));
  const Json& facts = j["facts"];
  EXPECT_EQ(facts["containerRuntimes"], Json::array());
  EXPECT_EQ(facts["disks"].type(), Json::value_t::array);
  EXPECT_FALSE(facts.contains("packageManager"));
  EXPECT_GE(facts.value("cpus", 0), 1);
  EXPECT_EQ(j["os"], platform::hostOS());
  EXPECT_FALSE(j["architecture"].get<std::string>().empty());
}

TEST(CapDiscover, InterpreterVersions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> programs;  // name -> script body
    std::string python;                           // expected; "@name" is that program's path
    std::string powershell = "";                  // expected; empty: absent
  } cases[] = {
      {"python3 answers -V", {{"python3", R"([ "$1" = -V ] && echo Python 3.12.1)"}}, "3.12.1"},
      {"falls back to python", {{"python", "echo Python 3.11.4"}}, "3.11.4"},
      {"python3 wins over python",
       {{"python3", "echo Python 3.12.1"}, {"python", "echo Python 2.7.18"}},
       "3.12.1"},
      {"no digits gives the path", {{"python3", "echo no version here"}}, "@python3"},
      {"silent success gives the path", {{"python3", "exit 0"}}, "@python3"},
      {"silent failure gives the path", {{"python3", "exit 1"}}, "@python3"},
      {"non-zero exit still parsed", {{"python3", "echo 3.9.1; exit 1"}}, "3.9.1"},
      {"standard error is read", {{"python3", "echo Python 2.7.18 >&2"}}, "2.7.18"},
      {"pwsh answers -v",
       {{"python3", "echo 3"}, {"pwsh", R"([ "$1" = -v ] && echo PowerShell 7.4)"}},
       "@python3",
       "7.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    std::map<std::string, std::string> paths;
    for (const auto& [name, body] : c.programs) paths[name] = host.program(name, body);
    auto expect = [&](const std::string& e) { return e[0] == '@' ? paths[e.substr(1)] : e; };

    Capabilities caps = Discover(host.probe());
    ASSERT_TRUE(caps.Interpreters);
    EXPECT_EQ(caps.Interpreters->at("python"), std::optional(expect(c.python)));
    if (c.powershell.empty()) {
      EXPECT_EQ(caps.Interpreters->at("powershell"), std::nullopt);
      EXPECT_EQ(caps.Shells, std::vector<std::string>{});
    } else {
      EXPECT_EQ(caps.Interpreters->at("powershell"), std::optional(expect(c.powershell)));
      EXPECT_EQ(caps.Shells, std::vector<std::string>{"powershell"});
    }
  }
}

TEST(CapDiscover, HangingProbeCountsAsSilent) {
  FakeHost host;
  std::string path = host.program("python3", "exec /bin/sleep 60");
  Probe p = host.probe();
  p.versionTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Capabilities caps = Discover(p);
  EXPECT_EQ(caps.Interpreters->at("python"), std::optional(path));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(CapDiscover, CommandsShellsWordsAndFacts) {
  FakeHost host;
  for (const char* name : {"winget", "git", "nerdctl", "apt-get", "docker", "systemctl"}) {
    host.program(name);
  }
  std::string bash = host.program("bash", "echo should not run; exit 9");
  Capabilities caps = Discover(host.probe());

  EXPECT_EQ(caps.Interpreters->at("bash"), std::optional(bash));
  EXPECT_EQ(caps.Shells, (std::vector<std::string>{"bash"}));
  EXPECT_EQ(caps.Commands,
            (std::vector<std::string>{"systemctl", "docker", "apt-get", "git", "bash"}));
  EXPECT_EQ(caps.Capabilities, (std::vector<std::string>{
                                   "filesystem", "network", "workflow_v2", "workflow_v3",
                                   "agent_blocks", "self_update", "systemd", "service_restart"}));
  ASSERT_TRUE(caps.Facts);
  EXPECT_EQ(caps.Facts->PackageManager, "apt");
  EXPECT_EQ(caps.Facts->ContainerRuntimes, (std::vector<std::string>{"docker", "nerdctl"}));
}

TEST(CapDiscover, LooksEachNameUpOnceAndStartsAtMostTwoProbes) {
  testing::TempDir dir;
  std::string log = dir / "runs";
  std::string fake = dir / "fake";
  testing::writeText(fake, "#!/bin/sh\necho run >> '" + log + "'\n");
  testing::makeExecutable(fake);

  std::map<std::string, int> asked;
  Probe p;
  p.osReleasePath = dir / "none";
  p.lookPath = [&](std::string_view name) -> base::Result<std::string> {
    ++asked[std::string(name)];
    return fake;
  };
  Capabilities caps = Discover(p);

  int total = 0;
  for (const auto& [name, n] : asked) {
    EXPECT_EQ(n, 1) << name;
    total += n;
  }
  EXPECT_LE(total, 37);
  EXPECT_EQ(testing::readText(log), "run\nrun\n");  // python3 and pwsh only
  EXPECT_EQ(caps.Commands->size(), probedCommands.size());
}

TEST(CapOsRelease, FillsTheSnapshot) {
  FakeHost host;
  Probe p = host.probe();
  p.osReleasePath = host.dir() + "/os-release";
  testing::writeText(p.osReleasePath, "ID=debian\nVERSION_ID=\"12\"\n");
  Json j = toJson(Discover(p));
  EXPECT_EQ(j["distribution"], "debian");
  EXPECT_EQ(j["version"], "12");
  EXPECT_EQ(keysOf(j)[1], "distribution");
  EXPECT_EQ(keysOf(j)[2], "version");
}

}  // namespace
}  // namespace vorna::cap
