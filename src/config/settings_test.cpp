#include "config/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/platform.h"
#include "support/files.h"
#include "support/skip.h"
#include "support/temp_env.h"

namespace vorna::config {
namespace {

using testing::writePrivateText;
using testing::writeText;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { testing::isolateConfig(env, tmp); }
  Merged merge(const cliOpts& opts = {}) {
    err.str("");
    return loadMerged(opts, err);
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::ostringstream err;
};

TEST_F(Settings, DefaultsWithoutAnySource) {
  auto m = merge();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(m.path, tmp / "user/agent.json");
  const File& f = m.file;
  EXPECT_EQ(f.Kind, "agent");
  EXPECT_EQ(f.Server, "http://127.0.0.1:3100");
  EXPECT_EQ(f.Hostname, getHostname());
  EXPECT_NE(f.Hostname, "");
  // On Windows a private folder under the state directory, not "C:\\tmp".
  EXPECT_EQ(f.Workdir, platform::onWindows() ? platform::joinPath(f.StateDir, "work") : "/tmp");
  EXPECT_EQ(f.PollInterval, "5s");
  EXPECT_EQ(f.HeartbeatInterval, "30s");
  EXPECT_EQ(f.StateDir, tmp / "cache/vorna-agent");
  EXPECT_EQ(f.AgentID + f.Token + f.Secret + f.Caps, "");
}

// Each field's candidates in order: environment, option, file, default.
TEST_F(Settings, PrecedencePerField) {
  writePrivateText(
      tmp / "user/agent.json",
      R"({"server":"file-server","hostname":"file-host","agentId":"file-id",)"
      R"("token":"file-tok","secret":"file-sec","workdir":"file-wd","caps":"file-caps",)"
      R"("pollInterval":"7s","heartbeatInterval":"8s","stateDir":"file-state"})");
  cliOpts opts;
  opts.Server = "opt-server";
  opts.Hostname = "opt-host";
  opts.ID = "opt-id";
  opts.Token = "opt-tok";
  opts.Secret = "opt-sec";
  opts.Workdir = "opt-wd";
  opts.CapsPath = "opt-caps";
  opts.Poll = "1s";
  opts.Heartbeat = "2s";
  opts.StateDir = "opt-state";
  struct Row {
    const char* env;  // variable or nullptr
    std::string cliOpts::*opt;
    std::string File::*field;
    std::string envValue, optValue, fileValue;
  } rows[] = {
      {"VORNA_SERVER", &cliOpts::Server, &File::Server, "env-server", "opt-server", "file-server"},
      {"VORNA_HOSTNAME", &cliOpts::Hostname, &File::Hostname, "env-host", "opt-host", "file-host"},
      {"VORNA_AGENT_ID", &cliOpts::ID, &File::AgentID, "env-id", "opt-id", "file-id"},
      {"VORNA_AGENT_TOKEN", &cliOpts::Token, &File::Token, "env-tok", "opt-tok", "file-tok"},
      {"VORNA_AGENT_SECRET", &cliOpts::Secret, &File::Secret, "env-sec", "opt-sec", "file-sec"},
      {"VORNA_STATE_DIR", &cliOpts::StateDir, &File::StateDir, "env-state", "opt-state",
       "file-state"},
      {nullptr, &cliOpts::Workdir, &File::Workdir, "", "opt-wd", "file-wd"},
      {nullptr, &cliOpts::CapsPath, &File::Caps, "", "opt-caps", "file-caps"},
      {nullptr, &cliOpts::Poll, &File::PollInterval, "", "1s", "7s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.optValue);
    if (r.env) {
      env.set(r.env, r.envValue);
      EXPECT_EQ(merge(opts).file.*r.field, r.envValue);
      env.set(r.env, "   ");  // blank counts as unset
    }
    EXPECT_EQ(merge(opts).file.*r.field, r.optValue);
    cliOpts without = opts;
    without.*r.opt = " ";
    EXPECT_EQ(merge(without).file.*r.field, r.fileValue);
  }
  // The heartbeat is the one field where the option comes before the environment.
  env.set("VORNA_HEARTBEAT", "9s");
  EXPECT_EQ(merge(opts).file.HeartbeatInterval, "2s");
  cliOpts noHeartbeat = opts;
  noHeartbeat.Heartbeat = "";
  EXPECT_EQ(merge(noHeartbeat).file.HeartbeatInterval, "9s");
  env.set("VORNA_HEARTBEAT", "");
  EXPECT_EQ(merge(noHeartbeat).file.HeartbeatInterval, "8s");
  // A value with spaces around it is used with its spaces.
  env.set("VORNA_SERVER", " http://spaced ");
  EXPECT_EQ(merge(opts).file.Server, " http://spaced ");
}

// The environment first (a truth value; one that cannot be read keeps signatures required), then
// the option, then the file; off when none says so.
TEST_F(Settings, RequireSignatureSources) {
  const std::string warning =
      "config: VORNA_REQUIRE_SIGNATURE \"yes\" is not a truth value; requiring signatures\n";
  struct Case {
    std::string env;
    bool option, file, want;
    std::string err;
  } cases[] = {
      {"", false, false, false, ""},        {"", true, false, true, ""},
      {"", false, true, true, ""},          {"   ", false, true, true, ""},
      {"true", false, false, true, ""},     {" 1 ", false, false, true, ""},
      {"T", false, false, true, ""},        {"false", true, true, false, ""},
      {"0", false, true, false, ""},        {"F", true, false, false, ""},
      {"yes", false, false, true, warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + (c.option ? " option" : "") + (c.file ? " file" : ""));
    env.set("VORNA_REQUIRE_SIGNATURE", c.env);
    writeText(tmp / "user/agent.json", c.file ? R"({"requireSignature":true})" : "{}");
    cliOpts opts;
    opts.RequireSignature = c.option;
    EXPECT_EQ(merge(opts).file.RequireSignature, c.want);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(Settings, DirAndConfigOptionsReadOnlyThatFile) {
  writePrivateText(tmp / "user/agent.json", R"({"token":"user"})");
  writeText(tmp / "machine/vorna/agent.json", R"({"server":"http://machine"})");
  std::filesystem::create_directories(tmp / "other");
  cliOpts dir;
  dir.Dir = tmp / "other";
  auto m = merge(dir);
  EXPECT_EQ(m.path, tmp / "other/agent.json");
  EXPECT_EQ(m.file.Token, "");
  EXPECT_EQ(m.file.Server, "http://127.0.0.1:3100");

  cliOpts config;
  config.ConfigPath = tmp / "missing.json";
  auto c = merge(config);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(c.path, tmp / "missing.json");
  EXPECT_EQ(c.file.Token, "");

  writePrivateText(tmp / "explicit.json", R"({"token":"explicit"})");
  config.ConfigPath = tmp / "explicit.json";
  EXPECT_EQ(merge(config).file.Token, "explicit");
}

TEST_F(Settings, BrokenUserFileIsReportedAndMachineValuesStay) {
  writeText(tmp / "machine/vorna/agent.json", R"({"server":"http://machine"})");
  writeText(tmp / "user/agent.json", "{oops");
  auto m = merge();
  EXPECT_TRUE(
      err.str().starts_with("config load: config " + (tmp / "user/agent.json") + ": json: "))
      << err.str();
  EXPECT_TRUE(err.str().ends_with("\n"));
  EXPECT_EQ(m.file.Server, "http://machine");
  // The raw text passes the merge; the loop parses it later.
  writeText(tmp / "user/agent.json", R"({"pollInterval":"abc"})");
  EXPECT_EQ(merge().file.PollInterval, "abc");
}

// Agents enrolled in different directories never share queued results or running jobs: with no
// state setting each configuration has its own state directory, the default configuration keeps
// the one every agent shared before, and an explicit setting still wins.
TEST_F(Settings, EachConfigurationHasItsOwnDefaultStateDir) {
  const std::string shared = tmp / "cache/vorna-agent";
  auto stateOf = [&](const cliOpts& opts) {
    auto m = merge(opts);
    return std::pair{m.file.StateDir, m.sharedStateDir};
  };
  auto dir = [](const std::string& d) {
    cliOpts o;
    o.Dir = d;
    return o;
  };
  auto config = [](const std::string& path) {
    cliOpts o;
    o.ConfigPath = path;
    return o;
  };
  const auto [a, sharedA] = stateOf(dir(tmp / "a"));
  const auto [b, sharedB] = stateOf(dir(tmp / "b"));
  EXPECT_NE(a, b);
  for (const auto& state : {a, b}) {
    EXPECT_EQ(platform::dirName(state), tmp / "cache");
    const std::string name = std::filesystem::path(state).filename().string();
    EXPECT_TRUE(name.starts_with("vorna-agent-")) << state;
    EXPECT_EQ(name.size(), std::string("vorna-agent-").size() + 12) << state;
  }
  // The same configuration named either way, or again, is the same agent.
  EXPECT_EQ(stateOf(config(tmp / "a/agent.json")).first, a);
  EXPECT_EQ(stateOf(dir(tmp / "a/../a")).first, a);
  // Where the results an earlier version queued for it may wait.
  EXPECT_EQ(sharedA, shared);
  EXPECT_EQ(sharedB, shared);

  for (const cliOpts& standard : {cliOpts{}, dir(tmp / "user"), config(tmp / "user/agent.json")}) {
    EXPECT_EQ(stateOf(standard), std::pair(shared, std::string()));
  }
  ASSERT_FALSE(platform::mkdirAll(tmp / "a"));
  writePrivateText(tmp / "a/agent.json", R"({"stateDir":"file-state"})");
  EXPECT_EQ(stateOf(dir(tmp / "a")), std::pair(std::string("file-state"), std::string()));
  env.set("VORNA_STATE_DIR", tmp / "env-state");
  EXPECT_EQ(stateOf(dir(tmp / "b")).first, tmp / "env-state");
}

TEST_F(Settings, StateDirAndPathHelpers) {
  VORNA_SKIP_ON_WINDOWS("the cases are POSIX paths");
  env.set("INVOCATION_ID", "abc");
  EXPECT_EQ(defaultStateDir(), "/var/lib/vorna-agent");
  env.set("INVOCATION_ID", " ");
  EXPECT_EQ(defaultStateDir(), tmp / "cache/vorna-agent");
  env.unset("XDG_CACHE_HOME").unset("HOME").set("TMPDIR", tmp / "t");
  // Under the shared temporary directory the name is the user's own.
  EXPECT_EQ(defaultStateDir(), tmp / ("t/vorna-agent-" + platform::userTag()));
  // Another configuration's directory carries its mark in every place.
  const std::string other = tmp / "elsewhere/agent.json";
  const std::string mark = std::filesystem::path(defaultStateDir(other))
                               .filename()
                               .string()
                               .substr(std::string("vorna-agent-" + platform::userTag()).size());
  EXPECT_EQ(mark.size(), 13u);
  env.set("INVOCATION_ID", "abc");
  EXPECT_EQ(defaultStateDir(other), "/var/lib/vorna-agent" + mark);

  EXPECT_EQ(absDir("  "), "");
  EXPECT_EQ(absDir(" /a/b/../c "), "/a/c");
  EXPECT_EQ(absDir("rel"), (std::filesystem::current_path() / "rel").string());
  cliOpts o;
  o.ConfigPath = " as-is.json";
  EXPECT_EQ(configFilePath(o), " as-is.json");
}

}  // namespace
}  // namespace vorna::config
