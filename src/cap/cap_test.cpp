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

TEST(CapPackageManager, FirstRowOfTheTableWins) {
  auto finds = [](std::set<std::string> present) -> LookupFn {
    return [present](std::string_view name) -> base::Result<std::string> {
      if (present.contains(std::string(name))) return "/x/" + std::string(name);
      return base::fail("not found");
    };
  };
  EXPECT_EQ(packageManager(finds({"winget", "apt-get"})), "apt");
  EXPECT_EQ(packageManager(finds({"winget", "brew"})), "brew");
  EXPECT_EQ(packageManager(finds({"pacman", "zypper"})), "zypper");
  EXPECT_EQ(packageManager(finds({"apt"})), "");
}

TEST(CapOsRelease, ReadsIdAndVersionId) {
  struct Case {
    const char* name;
    std::string content;
    std::string id, version;
  } cases[] = {
      {"quoted", "NAME=\"X\"\nID=\"ubuntu\"\nVERSION_ID='22.04'\n", "ubuntu", "22.04"},
      {"space before equals is another key", "ID =wrong\nID=debian\n", "debian", ""},
      {"comment with equals", "# ID=commented\nID=alpine\n#VERSION_ID=1\n", "alpine", ""},
      {"trimmed lines", "  VERSION_ID=\"12\"  \n\tID=debian\t\n", "debian", "12"},
      {"later line wins", "ID=a\nID=b\n", "b", ""},
      {"keys are case-sensitive", "id=x\nversion_id=1\n", "", ""},
      {"crlf and no final newline", "ID=fedora\r\nVERSION_ID=39", "fedora", "39"},
      {"mixed quotes stripped", "ID=\"'arch'\"\nVERSION_ID=\"\"\n", "arch", ""},
      {"value keeps inner equals", "ID=a=b\n", "a=b", ""},
      {"line without equals", "garbage\nID=x\n", "x", ""},
      {"a file over 64 KiB is not one", "ID=a\n" + std::string(70000, 'x') + "\nVERSION_ID=1\n", "",
       ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(dir / "os-release", c.content);
    auto [id, version] = osRelease(dir / "os-release");
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(version, c.version);
  }
  EXPECT_EQ(osRelease(dir / "missing"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(osRelease(dir.path()), (std::pair<std::string, std::string>{}));  // a directory
}

TEST(CapExtractVersion, MatchesTheVersionPattern) {
  const std::regex pattern(R"(\d+\.\d+\.\d+|\d+\.\d+)");
  for (const char* text : {"Python 3.12.1", "PowerShell 7.4", "3", "", "v1.2.3.4", "1..2.3",
                           "a1.b2.3", "10.20", "x 1.2 and 3.4.5", "1.2.", ".5.6", "7.", "1.2.x3.4",
                           "12.34.56.78.9", "v. 0.0.0", "build 2024.1-rc 5.6.7"}) {
    SCOPED_TRACE(text);
    std::cmatch m;
    std::string want = std::regex_search(text, m, pattern) ? m.str() : "";
    EXPECT_EQ(extractVersion(text), want);
  }
  // Hostile output: a long digit run must neither recurse deeply nor take quadratic time.
  std::string flood(1 << 20, '9');
  EXPECT_EQ(extractVersion(flood), "");
  EXPECT_EQ(extractVersion(flood + ".1"), flood + ".1");
}

TEST(CapJson, ShapeOfASnapshot) {
  Capabilities c;
  c.OS = "linux";
  c.Version = "12";
  c.Architecture = "amd64";
  c.Shells = {"bash"};
  c.Interpreters =
      InterpreterMap{{"python", "3.12.1"}, {"powershell", std::nullopt}, {"bash", "/bin/bash"}};
  c.Commands = std::vector<std::string>{};
  c.Capabilities = {"workflow_v2"};
  Facts f;
  f.CPUs = 2;
  f.User = "root";
  f.Disks = std::vector<Disk>{{"/", 100.0, 43.5}};
  c.Facts = f;
  EXPECT_EQ(base::encodeJson(toJson(c)),
            R"({"os":"linux","version":"12","architecture":"amd64","shells":["bash"],)"
            R"("interpreters":{"bash":"/bin/bash","powershell":null,"python":"3.12.1"},)"
            R"("commands":[],"capabilities":["workflow_v2"],)"
            R"("facts":{"cpus":2,"containerRuntimes":[],"user":"root",)"
            R"("disks":[{"mount":"/","sizeGb":100,"usedPct":43.5}]}})");

  Facts all{"6.1.0", 4, 2048, 60, "apt", std::nullopt, "u", std::nullopt};
  EXPECT_EQ(base::encodeJson(toJson(all)),
            R"({"kernel":"6.1.0","cpus":4,"memoryMb":2048,"uptimeSeconds":60,)"
            R"("packageManager":"apt","containerRuntimes":null,"user":"u","disks":null})");

  Capabilities absent;
  absent.Init = "systemd";
  absent.Shells.reset();
  absent.Interpreters.reset();
  absent.Commands.reset();
  absent.Capabilities.reset();
  EXPECT_EQ(base::encodeJson(toJson(absent)),
            R"({"os":"","architecture":"","init":"systemd","shells":null,"interpreters":null,)"
            R"("commands":null,"capabilities":null})");
}

// The snapshot the overlay cases start from.
Capabilities baseSnapshot() {
  Capabilities c;
  c.OS = "linux";
  c.Distribution = "debian";
  c.Version = "12";
  c.Architecture = "amd64";
  c.Shells = {"bash"};
  c.Interpreters =
      InterpreterMap{{"python", "3.12.1"}, {"bash", "/usr/bin/bash"}, {"powershell", std::nullopt}};
  c.Commands = {"git", "bash"};
  c.Capabilities = {"filesystem",  "network",      "workflow_v2",
                    "workflow_v3", "agent_blocks", "self_update"};
  Facts f;
  f.Kernel = "6.1.0";
  f.CPUs = 4;
  f.PackageManager = "apt";
  f.ContainerRuntimes = {"docker"};
  f.User = "agent";
  f.Disks = std::vector<Disk>{{"/", 50, 10}};
  c.Facts = f;
  return c;
}

// Compared without regard to key order (the shape test covers order).
base::JsonMap unordered(const Json& j) {
  return base::JsonMap::parse(j.dump());
}

TEST(CapOverlay, MergesKeyByKey) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no overlay path
    // JSON pointer -> new value; a discarded value removes the key.
    std::vector<std::pair<std::string, Json>> changes;
  };
  const Json remove = Json(Json::value_t::discarded);
  const std::vector<std::string> six = {"filesystem",  "network",      "workflow_v2",
                                        "workflow_v3", "agent_blocks", "self_update"};
  Case cases[] = {
      {"no path", std::nullopt, {}},
      {"empty object", "{}", {}},
      {"null file", "null", {}},
      {"array file", "[1,2]", {}},
      {"broken file", "{\"os\":", {}},
      {"custom word", R"({"capabilities":["gpu"]})", {{"/capabilities", {"gpu", "workflow_v2"}}}},
      {"word already there",
       R"({"capabilities":["workflow_v2","gpu"]})",
       {{"/capabilities", {"workflow_v2", "gpu"}}}},
      {"empty word list", R"({"capabilities":[]})", {{"/capabilities", {"workflow_v2"}}}},
      {"null word list", R"({"capabilities":null})", {{"/capabilities", {"workflow_v2"}}}},
      {"wrong-typed word list", R"({"capabilities":"gpu"})", {}},
      {"only python",
       R"({"interpreters":{"python":"3.13.0"}})",
       {{"/interpreters/python", "3.13.0"}}},
      {"bash null, entry added, odd entry",
       R"({"interpreters":{"bash":null,"ruby":"3.3","pwsh":7}})",
       {{"/interpreters/bash", nullptr},
        {"/interpreters/ruby", "3.3"},
        {"/interpreters/pwsh", ""}}},
      {"interpreters null", R"({"interpreters":null})", {{"/interpreters", nullptr}}},
      {"interpreters wrong type", R"({"interpreters":["python"]})", {}},
      {"facts only kernel",
       R"({"facts":{"kernel":"6.9-custom"}})",
       {{"/facts/kernel", "6.9-custom"}}},
      {"facts field types",
       R"({"facts":{"cpus":"x","memoryMb":2.5,"uptimeSeconds":9,"user":null}})",
       {{"/facts/uptimeSeconds", 9}}},
      {"facts lists",
       R"({"facts":{"containerRuntimes":null,"disks":[{"mount":"/d","sizeGb":"x","usedPct":5},3]}})",
       {{"/facts/containerRuntimes", nullptr},
        {"/facts/disks",
         Json::parse(
             R"([{"mount":"/d","sizeGb":0,"usedPct":5},{"mount":"","sizeGb":0,"usedPct":0}])")}}},
      {"facts empties a text",
       R"({"facts":{"packageManager":"","cpus":0}})",
       {{"/facts/packageManager", remove}, {"/facts/cpus", remove}}},
      {"facts null", R"({"facts":null})", {{"/facts", remove}}},
      {"facts wrong type", R"({"facts":"x"})", {}},
      {"wrong-typed top-level keys",
       R"({"os":5,"shells":{},"architecture":null,"init":"openrc"})",
       {{"/init", "openrc"}}},
      {"lists replaced and removed",
       R"({"commands":null,"shells":["zsh",5,null]})",
       {{"/commands", nullptr}, {"/shells", {"zsh", "", ""}}}},
      {"texts",
       R"({"os":"windows","distribution":"","version":"13","extra":{"x":1}})",
       {{"/os", "windows"}, {"/distribution", remove}, {"/version", "13"}}},
      {"duplicate keys: last counts", R"({"os":"a","os":"b"})", {{"/os", "b"}}},
  };

  testing::TempDir dir;
  const Json before = toJson(baseSnapshot());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.file) {
      path = dir / "caps.json";
      testing::writeText(path, *c.file);
    }
    Json want = before;
    for (const auto& [pointer, value] : c.changes) {
      Json::json_pointer ptr(pointer);
      if (value.is_discarded()) {
        want[ptr.parent_pointer()].erase(ptr.back());
      } else {
        want[ptr] = value;
      }
    }
    EXPECT_EQ(unordered(toJson(mergeCapabilities(path, baseSnapshot()))), unordered(want));
  }
  EXPECT_EQ(toJson(mergeCapabilities(dir / "missing.json", baseSnapshot())), before);
}

TEST(CapOverlay, FillsWhatTheSnapshotLacks) {
  testing::TempDir dir;
  testing::writeText(dir / "caps.json",
                     R"({"facts":{"cpus":3},"interpreters":{"python":"3.1"},"shells":["sh"]})");
  Capabilities bare;
  bare.Interpreters.reset();
  bare.Capabilities.reset();
  Json j = toJson(mergeCapabilities(dir / "caps.json", bare));
  EXPECT_EQ(base::encodeJson(j),
            R"({"os":"","architecture":"","shells":["sh"],"interpreters":{"python":"3.1"},)"
            R"("commands":[],"capabilities":["workflow_v2"],)"
            R"("facts":{"cpus":3,"containerRuntimes":[],"disks":[]}})");
}

TEST(CapHostFacts, DisksInGibibytesAndShareInUse) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    platform::DiskUsage usage;
    double sizeGb, usedPct;
  } cases[] = {
      // Reserved space is neither used nor available: 30 of 30 + 60 is a third.
      {{"/", 100 * kGiB, 30 * kGiB, 60 * kGiB}, 100, 33.33},
      {{"/data", kGiB / 3, kGiB / 6, kGiB / 6}, 0.33, 50},
      {{"/empty", 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage.mount);
    Disk d = toDisk(c.usage);
    EXPECT_EQ(d.Mount, c.usage.mount);
    EXPECT_DOUBLE_EQ(d.SizeGb, c.sizeGb);
    EXPECT_DOUBLE_EQ(d.UsedPct, c.usedPct);
  }
}

TEST(CapHostFacts, FillsKernelMemoryAndUptime) {
  if (platform::hostOS() != "linux") GTEST_SKIP() << "only Linux reports these without an overlay";
  Facts f = DiscoverFacts();
  EXPECT_FALSE(f.Kernel.empty());
  EXPECT_GT(f.MemoryMb, 0);
  EXPECT_GE(f.CPUs, 1);
  EXPECT_GT(f.UptimeSeconds, 0);
}

}  // namespace
}  // namespace vorna::cap
