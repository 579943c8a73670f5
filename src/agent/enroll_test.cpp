#include "agent/enroll.h"

#include <gtest/gtest.h>

#include "agent/service_cmds.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/files.h"

namespace vorna::agent {
namespace {

using devmw::Answer;

class EnrollTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    testing::clearAgentEnv(env);
    env.set("HOME", tmp / "home");
    env.set("VORNA_CONFIG_DIR", tmp / "config");
    env.set("ProgramData", tmp / "machine");
    client.AgentID = client.Token = client.Secret = "";
  }
  // Runs the enroll command in-process; standard input is not a terminal.
  int enroll(config::cliOpts opts) {
    if (opts.Server.empty()) opts.Server = mw.baseUrl();
    if (opts.Hostname.empty()) opts.Hostname = "web-01";
    out.str("");
    err.str("");
    return doEnrollWith(ctx, opts, io);
  }
  std::string enrollHeader() {
    auto reqs = mw.requestsMatching("POST", "/agent/enroll");
    return reqs.empty() ? "<none>" : reqs.back().header("X-Vorna-Enroll-Token");
  }
  bool enrollHeaderSent() {
    auto reqs = mw.requestsMatching("POST", "/agent/enroll");
    return !reqs.empty() && reqs.back().headers.count("X-Vorna-Enroll-Token") > 0;
  }

  testing::ScopedEnv env;
  std::istringstream in;
  std::ostringstream out, err;
  base::Io io{in, out, err};
};

TEST_F(EnrollTest, RequestAndStatusOutcomes) {
  client.Hostname = "web-01";
  client.Secret = "old-secret";
  struct Case {
    Answer answer;
    std::string want;  // error text, empty for success
  } cases[] = {
      {{200, R"({"agentId":"a","token":"t"})"}, "enroll: 200"},
      {{401, "{}"}, "enroll: unauthorized (missing or invalid enroll token)"},
      {{500, ""}, "enroll: 500"},
      {{201, "[1]"}, "json: cannot unmarshal array into an object"},
      {{201, R"({"agentId":7})"},
       R"(json: cannot unmarshal number into field "agentId" of type string)"},
      {{201, "null"}, "enroll: response without agentId or token"},
      {{201, R"({"agentId":"a","secret":"s"})"}, "enroll: response without agentId or token"},
      {{201, R"({"agentId":"a-1","token":"tok-123456789","secret":""})"}, ""},
  };
  for (const auto& c : cases) {
    mw.script("POST", "/agent/enroll", c.answer);
    auto e = Enroll(client, ctx);
    EXPECT_EQ(e ? e->message() : "", c.want) << c.answer.body;
  }
  EXPECT_EQ(client.AgentID, "a-1");
  EXPECT_EQ(client.Token, "tok-123456789");
  EXPECT_EQ(client.Secret, "old-secret");  // an empty secret keeps the one the agent had
  auto req = mw.requestsMatching("POST", "/agent/enroll").back();
  EXPECT_EQ(req.body, R"({"hostname":"web-01"})");
  EXPECT_EQ(req.headers.count("Content-Type"), 0u);
  EXPECT_FALSE(enrollHeaderSent());
  // One capability report follows a successful enrollment, with the new credentials.
  auto reports = mw.requestsMatching("POST", "/agent/a-1/tok-123456789/capabilities");
  EXPECT_EQ(reports.size(), 1u);

  client.ServerURL = mw.baseUrl() + "/";
  client.EnrollToken = "enroll token";
  mw.script("POST", "//agent/enroll", Answer{401, "{}"});
  EXPECT_TRUE(Enroll(client, ctx));
  auto slashed = mw.requests().back();
  EXPECT_EQ(slashed.path, "//agent/enroll");
  EXPECT_EQ(slashed.header("X-Vorna-Enroll-Token"), "enroll token");
}

TEST_F(EnrollTest, SavesCredentialsAndPrintsThemMasked) {
  mw.script("POST", "/agent/enroll",
            Answer{201, R"({"agentId":"agent-42","token":"tok-abcdefghij","secret":"s3cret"})"});
  config::cliOpts opts;
  opts.Workdir = "/srv/jobs";
  EXPECT_EQ(enroll(opts), 0);
  const std::string path = tmp / "config/agent.json";
  EXPECT_EQ(out.str(), "agent_id=agent-42 token=tok-\u2026 secret=********\n");
  EXPECT_EQ(err.str(), "wrote " + path +
                           "\nnext: vorna-agent install   # copy binary and start the service\n"
                           "  or: vorna-agent run       # foreground (debug)\n");
  EXPECT_TRUE(platform::isOwnerOnly(path));
  auto saved = config::ReadFile(path).file;
  EXPECT_EQ(saved.AgentID, "agent-42");
  EXPECT_EQ(saved.Token, "tok-abcdefghij");
  EXPECT_EQ(saved.Secret, "s3cret");
  EXPECT_EQ(saved.Server, mw.baseUrl());
  EXPECT_EQ(saved.Hostname, "web-01");
  EXPECT_EQ(saved.Workdir, "/srv/jobs");
  EXPECT_EQ(saved.PollInterval, "5s");

  // A second enrollment in the same directory warns and, without a terminal, refuses.
  std::size_t before = mw.requestsMatching("POST", "/agent/enroll").size();
  EXPECT_EQ(enroll(opts), 1);
  EXPECT_TRUE(err.str().starts_with("Warning: an agent is already installed in this directory\n"));
  EXPECT_TRUE(err.str().ends_with("enroll cancelled\n"));
  EXPECT_EQ(mw.requestsMatching("POST", "/agent/enroll").size(), before);
  EXPECT_EQ(config::ReadFile(path).file.Token, "tok-abcdefghij");
}

// What the installer package runs: the service's directories made owner-only, then one
// enrollment into the service's own configuration with the token from the environment; a later
// run (an upgrade, a repair, a reinstall) keeps that agent whatever it is given.
TEST_F(EnrollTest, MsiSetupEnrollsTheServiceOnce) {
  const std::string data =
      platform::joinPath(platform::joinPath(tmp / "machine", "vorna"), "vorna-agent");
  const std::string path = platform::joinPath(data, "agent.json");
  const auto setup = [&](std::vector<std::string> args) {
    out.str("");
    err.str("");
    return cmdMsiSetup(args, io);
  };
  EXPECT_EQ(setup({}), 1);
  EXPECT_EQ(err.str(), "msi-setup: no agent is enrolled in " + path +
                           "; give the installer SERVER and ENROLL_TOKEN\n");
  for (const char* dir : {"", "state", "work"}) {
    EXPECT_TRUE(platform::isOwnerOnly(platform::joinPath(data, dir))) << dir;
  }
  EXPECT_TRUE(mw.requestsMatching("POST", "/agent/enroll").empty());

  env.set("VORNA_ENROLL_TOKEN", "fleet-token-1");
  env.set("VORNA_HOSTNAME", "web-01");
  mw.script("POST", "/agent/enroll",
            Answer{201, R"({"agentId":"agent-7","token":"tok-abcdefghij","secret":"s3cret"})"});
  EXPECT_EQ(setup({"-server=" + mw.baseUrl()}), 0) << err.str();
  EXPECT_EQ(enrollHeader(), "fleet-token-1");
  EXPECT_EQ(err.str().find("next:"), std::string::npos) << err.str();
  const auto saved = config::ReadFile(path);
  ASSERT_FALSE(saved.err);
  EXPECT_EQ(saved.file.AgentID, "agent-7");
  EXPECT_EQ(saved.file.StateDir, platform::joinPath(data, "state"));
  EXPECT_EQ(saved.file.Workdir, platform::joinPath(data, "work"));
  EXPECT_EQ(testing::readText(path).find("fleet-token-1"), std::string::npos);

  EXPECT_EQ(setup({"-server=" + mw.baseUrl()}), 0);
  EXPECT_EQ(out.str(), "kept agent agent-7 enrolled in " + path + "\n");
  EXPECT_EQ(mw.requestsMatching("POST", "/agent/enroll").size(), 1u);
}

// The commands suggested after enrolling name the configuration the enrollment saved, as the
// operator gave it, quoted for the system's shell.
TEST_F(EnrollTest, NextStepsNameTheConfigurationUsed) {
  const bool windows = platform::hostOS() == "windows";
  const std::string plain = tmp / "agents";
  const std::string spaced = tmp / "my agents";
  const std::string quote = tmp / "it's";
  const std::string file = platform::joinPath(tmp / "conf dir", "agent.json");
  struct Case {
    std::string dir, config;
    std::string posix, windows;  // the option as the hint names it
  } cases[] = {
      {plain, "", " -dir " + plain, " -dir " + plain},
      {spaced, "", " -dir '" + spaced + "'", " -dir \"" + spaced + "\""},
      {quote, "", " -dir '" + tmp.path() + "/it'\\''s'", " -dir " + quote},
      {"", file, " -config '" + file + "'", " -config \"" + file + "\""},
      {plain, file, " -config '" + file + "'", " -config \"" + file + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " / " + c.config);
    mw.script("POST", "/agent/enroll",
              Answer{201, R"({"agentId":"agent-42","token":"tok-abcdefghij"})"});
    config::cliOpts opts;
    opts.Dir = c.dir;
    opts.ConfigPath = c.config;
    opts.Yes = true;
    ASSERT_EQ(enroll(opts), 0) << err.str();
    const std::string& where = windows ? c.windows : c.posix;
    const std::string text = err.str();
    EXPECT_EQ(text.substr(text.find("next: ")),
              "next: vorna-agent install" + where + "   # copy binary and start the service\n" +
                  "  or: vorna-agent run" + where + "       # foreground (debug)\n");
  }
}

TEST_F(EnrollTest, EnrollTokenComesFromTheEnvironmentFirst) {
  mw.script("POST", "/agent/enroll", Answer{401, "{}"}, -1);
  config::cliOpts opts;
  opts.EnrollToken = "from-option";
  env.set("VORNA_ENROLL_TOKEN", "from-env");
  EXPECT_EQ(enroll(opts), 1);
  EXPECT_EQ(enrollHeader(), "from-env");
  EXPECT_EQ(err.str(), "enroll failed: enroll: unauthorized (missing or invalid enroll token)\n");
  env.set("VORNA_ENROLL_TOKEN", "   ");
  enroll(opts);
  EXPECT_EQ(enrollHeader(), "from-option");
  opts.EnrollToken = "";
  enroll(opts);
  EXPECT_FALSE(enrollHeaderSent());
}

TEST_F(EnrollTest, SaveFailureStillSucceeds) {
  mw.script("POST", "/agent/enroll", Answer{201, R"({"agentId":"a","token":"short","secret":""})"});
  config::cliOpts opts;
  // Nothing can be created below /proc, not even by root.
  opts.ConfigPath = "/proc/vorna-no-such-dir/agent.json";
  EXPECT_EQ(enroll(opts), 0);
  EXPECT_TRUE(err.str().starts_with("config save: ")) << err.str();
  EXPECT_NE(err.str().find(" (credentials not persisted to " + opts.ConfigPath + ")\n"),
            std::string::npos);
  EXPECT_EQ(out.str(), "agent_id=a token=******** secret=\n");
}

TEST_F(EnrollTest, UnreachableMiddlewareFails) {
  mw.stop();
  config::cliOpts opts;
  EXPECT_EQ(enroll(opts), 1);
  EXPECT_NE(err.str().find("enroll failed: Post \"" + mw.baseUrl() + "/agent/enroll\": "),
            std::string::npos)
      << err.str();
  EXPECT_FALSE(std::filesystem::exists(tmp / "config/agent.json"));
}

}  // namespace
}  // namespace vorna::agent
