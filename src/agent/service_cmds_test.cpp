#include "agent/service_cmds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::agent {
namespace {

using testing::TempDir;

TEST(ServiceNames, SanitizeUnit) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Agent_01", "my-agent-01"},
      {"  --__Prod..Box--  ", "prod-box"},
      {"Grüße Welt", "gr-e-welt"},
      {"a\xff\xfe"
       "b",
       "a-b"},
      {"\u212Aelvin \u0130stanbul", "kelvin-istanbul"},
      {"!!!", ""},
      {"", ""},
      {std::string(39, 'a') + " bcd", std::string(39, 'a') + "-"},
      {std::string(50, 'z'), std::string(40, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUnit(c.in), c.want) << c.in;
}

class ServiceCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolateConfig(env, tmp);
    env.set("LOCALAPPDATA", tmp / "local");
    env.set("ProgramFiles", tmp / "programs");
  }

  int run(int (*cmd)(const Args&, base::Io&), const Args& args) {
    out.str("");
    err.str("");
    std::istringstream in;
    base::Io io{in, out, err};
    return cmd(args, io);
  }

  TempDir tmp;
  testing::ScopedEnv env;
  std::ostringstream out, err;
};

TEST_F(ServiceCmdTest, DefaultUnitNameFollowsTheDirectory) {
  std::filesystem::create_directories(tmp / "My Agent_01");
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"", "vorna-agent"},
      {"  ", "vorna-agent"},
      {tmp / "user", "vorna-agent"},  // the per-user configuration directory
      {tmp / "My Agent_01", "vorna-agent-my-agent-01"},
      {"  " + (tmp / "My Agent_01") + "  ", "vorna-agent-my-agent-01"},
      {tmp / "Vorna", "vorna-agent"},
      {tmp / "(!)", "vorna-agent"},
      {tmp / std::string(45, 'x'), "vorna-agent-" + std::string(40, 'x')},
      {tmp / (std::string(39, 'y') + "_z"), "vorna-agent-" + std::string(39, 'y') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultUnitName(c.dir), c.want) << c.dir;
}

TEST_F(ServiceCmdTest, SpecRunsTheInstalledCopyWithItsConfiguration) {
  const auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  struct Case {
    std::string dirOpt, configOpt, nameOpt;
    bool system;
    std::string name, binDir, config;
  } cases[] = {
      {"", "", "", false, "vorna-agent", tmp / "local/vorna", config::PathAt("", "agent")},
      {tmp / "My Agent_01", "", "", true, "vorna-agent-my-agent-01", tmp / "programs/vorna",
       platform::joinPath(tmp / "My Agent_01", "agent.json")},
      {"", "my conf.json", "  Custom Svc  ", false, "Custom Svc", tmp / "local/vorna",
       "my conf.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::cliOpts opts;
    opts.Dir = c.dirOpt;
    opts.ConfigPath = c.configOpt;
    opts.Name = c.nameOpt;
    service::Options svc;
    svc.System = c.system;
    auto spec = serviceSpec(svc, opts);
    ASSERT_TRUE(spec) << spec.error().message();
    const std::string bin = platform::joinPath(c.binDir, c.name + ".exe");
    EXPECT_EQ(spec->Name, c.name);
    EXPECT_EQ(spec->Kind, "agent");
    EXPECT_EQ(spec->DisplayName, "vorna agent (execute jobs, never decide)");
    EXPECT_EQ(spec->Source, *platform::absPath(*exe));
    EXPECT_EQ(spec->BinPath, bin);
    EXPECT_EQ(spec->Args, (std::vector<std::string>{"run", "--config", c.config}));
    EXPECT_EQ(spec->CommandLine, service::JoinCommand({bin, "run", "--config", c.config}));
    EXPECT_EQ(serviceNameFor(opts), c.name);
  }
}

TEST_F(ServiceCmdTest, OptionErrorsEndWithTwoBeforeAnythingRuns) {
  for (auto* cmd : {cmdInstall, cmdUninstall, cmdStatus, cmdLogs}) {
    EXPECT_EQ(run(cmd, {"-bogus"}), 2);
    EXPECT_NE(err.str().find("-bogus"), std::string::npos) << err.str();
  }
  out.str("");
  std::istringstream in;
  base::Io io{in, out, err};
  EXPECT_EQ(cmdControl("start", {"-poll"}, io), 2);
  // status takes the agent options only.
  EXPECT_EQ(run(cmdStatus, {"-name", "x"}), 2);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ServiceCmdTest, DryRunPrintsOnePastableLine) {
  ASSERT_EQ(run(cmdInstall, {"--dry-run", "-dir", tmp / "My Agent_01"}), 0) << err.str();
  const std::string bin = platform::joinPath(tmp / "local/vorna", "vorna-agent-my-agent-01.exe");
  const std::string config = platform::joinPath(tmp / "My Agent_01", "agent.json");
  EXPECT_EQ(out.str(), "sc.exe create vorna-agent-my-agent-01 binPath= " +
                           service::Quote(service::JoinCommand({bin, "run", "--config", config})) +
                           " start= auto DisplayName= \"vorna agent (execute jobs, never "
                           "decide)\"\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "local/vorna"));

  ASSERT_EQ(run(cmdUninstall, {"--dry-run", "-name", "my svc"}), 0);
  EXPECT_EQ(out.str(), "sc.exe stop \"my svc\"\nsc.exe delete \"my svc\"\n");

  ASSERT_EQ(run(cmdLogs, {"-dir", tmp / "My Agent_01"}), 0);
  EXPECT_EQ(out.str(), "use journalctl -u vorna-agent-my-agent-01 -n 100 --no-pager (or --user)\n");
}

TEST_F(ServiceCmdTest, StatusMasksCredentials) {
  const std::string dir = tmp / "agent one";
  std::filesystem::create_directories(dir);
  config::File f;
  f.Kind = "agent";
  f.Server = "https://ops:hunter2@mw.example:8443/base";
  f.Hostname = "web-01";
  f.AgentID = "a-42";
  f.Token = std::string(40, 't');
  f.Secret = "s3cr3t-value";
  f.PollInterval = "7s";
  ASSERT_TRUE(config::SavePath(platform::joinPath(dir, "agent.json"), f));
  ASSERT_EQ(run(cmdStatus, {"-dir", dir}), 0) << err.str();
  const std::string text = out.str();
  const std::string want = "config: " + platform::joinPath(dir, "agent.json") +
                           "\n"
                           "kind: agent\n"
                           "server: https://ops:***@mw.example:8443/base\n"
                           "hostname: web-01\n"
                           "agentId: a-42\n"
                           "token: tttt\u2026\n"
                           "secret: ********\n"
                           "workdir: /tmp\n"
                           "poll: 7s heartbeat: 30s\n";
  EXPECT_EQ(text.substr(0, want.size()), want);
  EXPECT_EQ(text.substr(want.size()), "service: unknown\ninstalled: agent\n");
  for (const char* secret : {"hunter2", "s3cr3t", "ttttt"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  env.set("VORNA_AGENT_TOKEN", "12345678");
  ASSERT_EQ(run(cmdStatus, {"-dir", dir}), 0);
  EXPECT_NE(out.str().find("\ntoken: ********\n"), std::string::npos) << out.str();
  // Nothing configured: empty credentials, no "installed" line.
  env.unset("VORNA_AGENT_TOKEN");
  ASSERT_EQ(run(cmdStatus, {"-dir", tmp / "empty"}), 0);
  EXPECT_NE(out.str().find("\ntoken: \nsecret: \n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("installed:"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace vorna::agent
