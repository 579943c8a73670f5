#include "enroll/safeguards.h"

#include <gtest/gtest.h>

#include <sstream>

#include "devmw/server.h"
#include "mw/lists.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::enroll {
namespace {

using devmw::Answer;

// Streams for one command run, with a chosen answer on standard input.
struct FakeIo {
  explicit FakeIo(std::string input = "", bool terminal = true) : in(std::move(input)) {
    io.inIsCharDevice = [terminal] { return terminal; };
  }
  std::istringstream in;
  std::ostringstream out, err;
  base::Io io{in, out, err};
};

TEST(Confirm, AnswersAndRefusals) {
  struct Case {
    std::string input;
    bool terminal, given, want;
    std::string tail;  // what follows the prompt on standard error
  } cases[] = {
      {"", false, true, true, ""},
      {"y\n", true, false, true, ""},
      {"  YeS \n", true, false, true, ""},
      {"Y", true, false, true, ""},
      {"n\n", true, false, false, ""},
      {"\n", true, false, false, ""},
      {"yep\n", true, false, false, ""},
      {"y\n", false, false, false, "\nrefusing: not a tty; re-run with -yes\n"},
      {"", true, false, false, "\nrefusing: no response; re-run with -yes\n"},
      {std::string(70000, 'y') + "\n", true, false, false,
       "\nrefusing: no response; re-run with -yes\n"},
  };
  for (const auto& c : cases) {
    FakeIo f(c.input, c.terminal);
    EXPECT_EQ(confirm(f.io, "Overwrite?", "-yes", c.given), c.want) << c.input.substr(0, 10);
    if (c.given) {
      EXPECT_EQ(f.err.str(), "Overwrite?\n  proceeding (-yes)\n");
    } else {
      EXPECT_EQ(f.err.str(), "Overwrite? [y/N] (or pass -yes) " + c.tail);
    }
    EXPECT_EQ(f.out.str(), "");
  }
}

class Safeguards : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mw.start()); }
  void TearDown() override { mw.stop(); }
  testing::TempDir tmp;
  devmw::Server mw;
};

TEST_F(Safeguards, ReplaceWarnsOnlyWhenTheFileHoldsAnAgent) {
  const std::string path = tmp / "agent.json";
  FakeIo none("", false);
  EXPECT_EQ(confirmReplace(none.io, path, false), 0);
  testing::writeText(path, R"({"server":"http://s","hostname":"h"})");
  EXPECT_EQ(confirmReplace(none.io, path, false), 0);
  EXPECT_EQ(none.err.str(), "");

  testing::writePrivateText(path, R"({"server":"http://s","hostname":"h","token":"t"})");
  FakeIo pipe("y\n", false);
  EXPECT_EQ(confirmReplace(pipe.io, path, false), 1);
  EXPECT_EQ(
      pipe.err.str(),
      "Warning: an agent is already installed in this directory\n"
      "  path      " +
          path +
          "\n"
          "  agentId   \n"
          "  hostname  h\n"
          "  server    http://s\n"
          "Re-enrolling overwrites this file. The previous token and HMAC secret stop working;\n"
          "stale server rows for this hostname in the same org are retired on enroll.\n"
          "A peer that is still heartbeating requires -allow-multi.\n"
          "Overwrite the existing agent in this directory? [y/N] (or pass -yes) \n"
          "refusing: not a tty; re-run with -yes\n"
          "enroll cancelled\n");
  FakeIo yes("", false);
  EXPECT_EQ(confirmReplace(yes.io, path, true), 0);
  EXPECT_NE(yes.err.str().find("  proceeding (-yes)\n"), std::string::npos);

  testing::writeText(path, "{broken");
  FakeIo broken;
  EXPECT_EQ(confirmReplace(broken.io, path, true), 1);
  EXPECT_TRUE(broken.err.str().starts_with("config read: config " + path + ": json: "));
}

TEST_F(Safeguards, MultiHostCountsOtherAgentsForThisHostName) {
  mw.script("GET", "/agents",
            Answer{200, R"([{"id":"0123456789abcdef-1","hostname":"WEB-01","identity":""},
                            {"id":"me","hostname":"web-01"},
                            {"id":"short","hostname":"web-01","identity":"remediation-ai"},
                            {"id":"x","hostname":"db-01"}])"},
            -1);
  config::File settings;
  settings.Server = mw.baseUrl() + "///";
  settings.Hostname = "web-01";
  settings.AgentID = "me";
  FakeIo refused("n\n", true);
  EXPECT_EQ(confirmMultiHost(refused.io, false, settings), 1);
  EXPECT_EQ(refused.err.str(),
            "Warning: 2 other agent(s) already enrolled for hostname \"web-01\":\n"
            "  01234567\u2026  identity=agent\n"
            "  short  identity=remediation-ai\n"
            "Multiple agents on one host share the claim pool (only one is chosen per job)\n"
            "and each has its own HMAC secret. This is a security-sensitive setup.\n"
            "Put each instance in its own -dir so credentials are not overwritten.\n"
            "Allow another agent on this host? [y/N] (or pass -allow-multi) "
            "enroll cancelled\n");
  auto req = mw.requestsMatching("GET", "/agents");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0].path, "/agents");
  EXPECT_EQ(req[0].header("Accept"), "application/json");

  FakeIo allowed;
  EXPECT_EQ(confirmMultiHost(allowed.io, true, settings), 0);
  settings.Hostname = "db-02";
  FakeIo alone;
  EXPECT_EQ(confirmMultiHost(alone.io, false, settings), 0);
  EXPECT_EQ(alone.err.str(), "");
}

TEST_F(Safeguards, UnreachableListOnlyWarns) {
  config::File settings;
  settings.Hostname = "web-01";
  struct Case {
    std::function<void()> arrange;
    std::string reason;  // start of the text in parentheses
  } cases[] = {
      {[&] {
         mw.script("GET", "/agents", Answer{500, "{}"});
       },
       "GET /agents: 500"},
      {[&] {
         mw.script("GET", "/agents", Answer{200, R"({"id":"x"})"});
       },
       "json: "},
      {[&] { mw.stop(); }, "Get \"" + mw.baseUrl() + "/agents\": "},
  };
  for (const auto& c : cases) {
    settings.Server = mw.baseUrl();
    c.arrange();
    FakeIo f;
    EXPECT_EQ(confirmMultiHost(f.io, false, settings), 0);
    const std::string prefix = "warning: could not list agents (" + c.reason;
    EXPECT_TRUE(f.err.str().starts_with(prefix)) << f.err.str();
    EXPECT_TRUE(f.err.str().ends_with(
        "); pass -allow-multi if another agent already uses this hostname\n"));
  }
  settings.Server = " ";
  EXPECT_EQ(vorna::mw::listAgents(settings.Server).error().message(), "no server");
}

}  // namespace
}  // namespace vorna::enroll
