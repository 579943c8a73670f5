#include "agent/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/version.h"
#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

using devmw::Answer;

class UpdateCmdTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    testing::clearAgentEnv(env);
    env.unset("VORNA_UPDATE_ALLOW_UNSUPERVISED");
  }

  // Runs the command against the test middleware with credentials from the options, so that no
  // configuration file is needed (the configuration directory is an empty one).
  int run(std::vector<std::string> args, bool enrolled = true) {
    for (const std::string& a :
         std::vector<std::string>{"-server", mw.baseUrl(), "-id", creds.id, "-dir", tmp / "config",
                                  "-state-dir", tmp / "state"}) {
      args.push_back(a);
    }
    if (enrolled) {
      args.push_back("-token");
      args.push_back(creds.token);
    }
    std::istringstream in;
    base::Io io{in, out, err};
    return cmdUpdate(args, io);
  }

  std::string versionLine(const std::string& offered) const {
    return std::string(base::Version()) + " \u2192 " + offered + "\n";
  }

  testing::ScopedEnv env;
  std::ostringstream out, err;
};

TEST_F(UpdateCmdTest, ShowsAndAppliesOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    int code;
    std::string offered, err;
  };
  const std::vector<Case> cases = {
      {"check, nothing offered", {"--check"}, "{}", 0, "(none)", ""},
      {"check, desired version", {"-check"}, R"({"desiredVersion":"v0.3.0"})", 0, "v0.3.0", ""},
      {"check, offer wins",
       {"--check"},
       R"({"desiredVersion":"v0.3.0","update":{"version":"v0.4.0"}})",
       0,
       "v0.4.0",
       ""},
      {"check, offer without version",
       {"--check"},
       R"({"desiredVersion":"v0.3.0","update":{"url":"http://x"}})",
       0,
       "v0.3.0",
       ""},
      {"apply refuses",
       {"--apply"},
       R"({"update":{"version":"v0.4.0"}})",
       1,
       "v0.4.0",
       "update: manual update required\n"},
      {"apply without offer",
       {"--check", "--apply"},
       R"({"desiredVersion":"v0.3.0"})",
       1,
       "v0.3.0",
       "no update offer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    err.str("");
    mw.script("GET", ".*/update", Answer{200, c.answer}, 1);
    EXPECT_EQ(run(c.args), c.code);
    EXPECT_EQ(out.str(), versionLine(c.offered));
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_TRUE(mw.requestsMatching("POST", ".*/heartbeat").empty());
}

TEST_F(UpdateCmdTest, FailuresBeforeTheVersionLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool enrolled;
    std::optional<Answer> answer;
    int code;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {"neither option",
       {},
       true,
       std::nullopt,
       2,
       "usage: vorna-agent update --check | --apply\n"},
      {"unknown option", {"--force"}, true, std::nullopt, 2, "option provided but not defined"},
      {"no token", {"--check"}, false, std::nullopt, 1, "not enrolled (use enroll first)\n"},
      {"deleted enrollment",
       {"--check"},
       true,
       Answer{401, ""},
       1,
       "update: update: this enrollment was deleted \u2014 re-enroll\n"},
      {"status", {"--apply"}, true, Answer{502, ""}, 1, "update: update: 502\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    err.str("");
    mw.clearScripts();
    if (c.answer) mw.script("GET", ".*/update", *c.answer, 1);
    const auto before = mw.requests().size();
    EXPECT_EQ(run(c.args, c.enrolled), c.code);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with(c.errPrefix)) << err.str();
    EXPECT_EQ(mw.requests().size() - before, c.answer ? 1u : 0u);
  }
}

TEST_F(UpdateCmdTest, TransportErrorsMaskTheToken) {
  mw.stop();
  EXPECT_EQ(run({"--check"}), 1);
  EXPECT_TRUE(err.str().starts_with("update: Get \"" + mw.baseUrl() + "/agent/" + creds.id +
                                    "/[REDACTED]/update\": "))
      << err.str();
  EXPECT_EQ(err.str().find(creds.token), std::string::npos);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vorna::agent
