// The service commands against a fake sc.exe first on the search path.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "agent/service_cmds.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "support/fake_sc.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::agent {
namespace {

using testing::kScMissing;
using testing::kScRunning;
using testing::kScStopped;

class ServiceCmdScTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolateConfig(env, tmp);
    env.set("ProgramFiles", tmp / "programs");
  }

  int run(const std::string& word, const Args& args) {
    out.str("");
    err.str("");
    sc.clearCalls();
    std::istringstream in;
    base::Io io{in, out, err};
    if (word == "install") return cmdInstall(args, io);
    if (word == "uninstall") return cmdUninstall(args, io);
    return cmdControl(word, args, io);
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::FakeSc sc{tmp / "bin", env};
  std::ostringstream out, err;
};

TEST_F(ServiceCmdScTest, InstallCopiesRegistersAndStarts) {
  const std::string bin = platform::joinPath(tmp / "programs/vorna", "vorna-agent-prod.exe");
  const std::string data = platform::joinPath(tmp / "machine/vorna", "vorna-agent-prod");
  const std::string config = platform::joinPath(data, "agent.json");
  const std::string registered = service::JoinCommand(
      {bin, "run", "--name", "vorna-agent-prod", "--config", config, "--state-dir",
       platform::joinPath(data, "state"), "--workdir", platform::joinPath(data, "work"),
       "--log-file", platform::joinPath(data, "service.log")});
  ASSERT_FALSE(platform::mkdirAll(tmp / "prod"));
  testing::writePrivateText(tmp / "prod/agent.json", R"({"kind":"agent","token":"tok"})");
  sc.answer("query", kScMissing, 1060);
  sc.then("start", kScRunning);
  ASSERT_EQ(run("install", {"-dir", tmp / "prod"}), 0) << err.str();
  EXPECT_EQ(out.str(), "installed " + bin + "\nunit vorna-agent-prod\nconfig " + config +
                           "\nservice active\n");
  EXPECT_EQ(config::ReadFile(config).file.Token, "tok");
  EXPECT_EQ(std::filesystem::file_size(bin),
            std::filesystem::file_size(*platform::executablePath()));

  // The manager refuses the start: the error names the action, nothing claims success.
  // Installed again over the running service, which then fails to start.
  sc.then("stop", kScStopped);
  sc.answer("start", "[SC] StartService FAILED 1053\n", 5);
  EXPECT_EQ(run("install", {"-dir", tmp / "prod"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "install: sc.exe start: exit status 5\n");
}

TEST_F(ServiceCmdScTest, ControlAndUninstall) {
  sc.answer("query", kScMissing, 1060);
  EXPECT_EQ(run("start", {}), 1);
  EXPECT_EQ(err.str(), "start: service vorna-agent is not installed; run: vorna-agent install\n");
  EXPECT_EQ(sc.calls(), (std::vector<std::string>{"sc.exe [query] [vorna-agent]",
                                                  "sc.exe [query] [vorna-agent]"}));

  sc.answer("query", kScRunning);
  sc.then("stop", kScStopped);
  ASSERT_EQ(run("stop", {"-name", " svc "}), 0) << err.str();
  EXPECT_EQ(out.str(), "svc stop: inactive\n");
  EXPECT_EQ(sc.calls(), (std::vector<std::string>{"sc.exe [query] [svc]", "sc.exe [query] [svc]",
                                                  "sc.exe [stop] [svc]", "sc.exe [query] [svc]"}));

  ASSERT_EQ(run("uninstall", {"-name", "svc"}), 0) << err.str();
  EXPECT_EQ(out.str(), "uninstalled svc\n");
  sc.answer("delete", "[SC] DeleteService FAILED 1072\n", 6);
  EXPECT_EQ(run("uninstall", {"-name", "svc"}), 1);
  EXPECT_EQ(err.str(), "uninstall: sc.exe delete: exit status 6\n");
}

}  // namespace
}  // namespace vorna::agent
