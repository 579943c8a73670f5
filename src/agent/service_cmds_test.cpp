#include "agent/service_cmds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "config/settings.h"
#include "platform/fs.h"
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

// The service runs the machine-wide copy of the program, and everything of its own lies in its
// data directory, each place named on its command line; the configuration is copied there from
// the one the options name.
TEST_F(ServiceCmdTest, SpecRunsTheInstalledCopyFromItsDataDirectory) {
  const auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  const std::string work = tmp / "jobs";
  struct Case {
    std::string dirOpt, configOpt, nameOpt, workOpt, stateOpt;
    bool system;
    std::string name, source;
  } cases[] = {
      {"", "", "", "", "", false, "vorna-agent", config::PathAt("", "agent")},
      {tmp / "My Agent_01", "", "", "", "", true, "vorna-agent-my-agent-01",
       platform::joinPath(tmp / "My Agent_01", "agent.json")},
      {"", "my conf.json", "  Custom Svc  ", work, "st", false, "Custom Svc", "my conf.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::cliOpts opts;
    opts.Dir = c.dirOpt;
    opts.ConfigPath = c.configOpt;
    opts.Name = c.nameOpt;
    opts.Workdir = c.workOpt;
    opts.StateDir = c.stateOpt;
    service::Options svc;
    svc.System = c.system;
    auto spec = serviceSpec(svc, opts);
    ASSERT_TRUE(spec) << spec.error().message();
    const std::string bin = platform::joinPath(tmp / "programs/vorna", c.name + ".exe");
    const std::string data = platform::joinPath(tmp / "machine/vorna", c.name);
    const auto in = [&](const char* name) { return platform::joinPath(data, name); };
    const std::string state = c.stateOpt.empty() ? in("state") : *platform::absPath(c.stateOpt);
    const std::string workdir = c.workOpt.empty() ? in("work") : c.workOpt;
    EXPECT_EQ(spec->Name, c.name);
    EXPECT_EQ(spec->Kind, "agent");
    EXPECT_EQ(spec->DisplayName, "vorna agent (execute jobs, never decide)");
    EXPECT_EQ(spec->Source, *platform::absPath(*exe));
    EXPECT_EQ(spec->BinPath, bin);
    std::vector<std::string> want = {
        "run", "--name",    c.name,  "--config",   in("agent.json"), "--state-dir",
        state, "--workdir", workdir, "--log-file", in("service.log")};
    EXPECT_EQ(spec->Args, want);
    want.insert(want.begin(), bin);
    EXPECT_EQ(spec->CommandLine, service::JoinCommand(want));
    EXPECT_EQ(spec->ConfigSource, c.source);
    EXPECT_EQ(spec->ConfigPath, in("agent.json"));
    // Only the service's own places are made private; a directory install was given is the
    // operator's.
    std::vector<std::string> own;
    if (c.stateOpt.empty()) own.push_back(state);
    if (c.workOpt.empty()) own.push_back(workdir);
    EXPECT_EQ(spec->PrivateDirs, own);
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
  const std::string bin = platform::joinPath(tmp / "programs/vorna", "vorna-agent-my-agent-01.exe");
  config::cliOpts opts;
  opts.Dir = tmp / "My Agent_01";
  const auto spec = serviceSpec({}, opts);
  ASSERT_TRUE(spec);
  EXPECT_EQ(out.str(), "sc.exe create vorna-agent-my-agent-01 binPath= " +
                           service::Quote(service::JoinCommand([&] {
                             std::vector<std::string> line = {bin};
                             line.insert(line.end(), spec->Args.begin(), spec->Args.end());
                             return line;
                           }())) +
                           " start= auto DisplayName= \"vorna agent (execute jobs, never "
                           "decide)\"\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "programs/vorna"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "machine/vorna/vorna-agent-my-agent-01"));

  ASSERT_EQ(run(cmdUninstall, {"--dry-run", "-name", "my svc"}), 0);
  EXPECT_EQ(out.str(), "sc.exe stop \"my svc\"\nsc.exe delete \"my svc\"\n");
}

// `logs` points to the service journal on POSIX; on Windows it prints the end of the service's
// own log file, and says where it will be when there is none yet.
TEST_F(ServiceCmdTest, LogsShowWhereTheServiceLogs) {
  if (!platform::onWindows()) {
    ASSERT_EQ(run(cmdLogs, {"-dir", tmp / "My Agent_01"}), 0);
    EXPECT_EQ(out.str(),
              "use journalctl -u vorna-agent-my-agent-01 -n 100 --no-pager (or --user)\n");
    return;
  }
  const std::string data = platform::joinPath(tmp / "machine/vorna", "vorna-agent-my-agent-01");
  const std::string log = platform::joinPath(data, "service.log");
  EXPECT_EQ(run(cmdLogs, {"-dir", tmp / "My Agent_01"}), 1);
  EXPECT_EQ(err.str(), "logs: no log at " + log + " yet (the service writes it once it runs)\n");
  ASSERT_FALSE(platform::mkdirAll(data));
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "line " + std::to_string(i) + "\n";
  testing::writeText(log, text);
  ASSERT_EQ(run(cmdLogs, {"-dir", tmp / "My Agent_01"}), 0) << err.str();
  EXPECT_EQ(out.str(), text.substr(text.find("line 51\n")));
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
  // The state directory of this configuration, its own.
  const std::string state = config::defaultStateDir(platform::joinPath(dir, "agent.json"));
  EXPECT_NE(state, config::defaultStateDir());
  const std::string text = out.str();
  const std::string want = "config: " + platform::joinPath(dir, "agent.json") +
                           "\n"
                           "kind: agent\n"
                           "server: https://ops:***@mw.example:8443/base\n"
                           "hostname: web-01\n"
                           "agentId: a-42\n"
                           "token: tttt\u2026\n"
                           "secret: ********\n"
                           "workdir: " +
                           platform::defaultWorkdir(state) +
                           "\n"
                           "state: " +
                           state +
                           "\n"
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
