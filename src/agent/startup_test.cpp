#include "agent/startup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

using devmw::Answer;

class StartupTest : public testing::AgentTest {
 protected:
  config::File settings() {
    config::File f;
    f.Server = mw.baseUrl();
    f.Hostname = "web-01";
    f.AgentID = "a-1";
    f.Token = "tok-1234567890";
    f.Secret = "";
    f.Workdir = "/tmp";
    f.PollInterval = "5s";
    f.HeartbeatInterval = "30s";
    f.StateDir = "/var/lib/vorna-agent";
    return f;
  }
};

TEST_F(StartupTest, ReportWithConfigurationAndPendingJobs) {
  mw.script("GET", "/executions",
            Answer{200, R"([{"id":"e1","planId":"p1","host":"web-01","status":"enqueued"},
                            {"id":"e2","planId":"p2","host":"db-01"}])"});
  std::ostringstream out;
  printStartup(out, "/etc/vorna/agent.json", false, settings());
  EXPECT_EQ(out.str(),
            "vorna-agent v0.2.0\n"
            "  config     /etc/vorna/agent.json\n"
            "  kind       agent\n"
            "  server     " +
                mw.baseUrl() +
                "\n"
                "  hostname   web-01\n"
                "  agentId    a-1\n"
                "  token      tok-\u2026\n"
                "  secret     \n"
                "  workdir    /tmp\n"
                "  state      /var/lib/vorna-agent\n"
                "  poll       5s\n"
                "  heartbeat  30s\n"
                "\n"
                "This agent only claims jobs whose host equals hostname \"web-01\".\n"
                "Alertmanager host is labels.host, else exported_instance, else instance.\n"
                "Each instance needs its own -dir (agent.json). A second agent on this hostname "
                "requires -allow-multi.\n"
                "To pick jobs for a different host:\n"
                "  vorna-agent enroll -server " +
                mw.baseUrl() +
                " -hostname <alert-host> -dir <dir>\n"
                "  vorna-agent run -dir <dir>\n"
                "pending jobs:\n"
                "  e1  p1  host=web-01  will claim\n"
                "  e2  p2  host=db-01  hostname mismatch \u2014 this agent will not claim it\n"
                "Agent ready, polling " +
                mw.baseUrl() + "\n");
  auto req = mw.requestsMatching("GET", "/executions");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].path, "/executions?status=enqueued&limit=50");
  EXPECT_EQ(req[0].header("Accept"), "application/json");
}

TEST_F(StartupTest, ReportSaysWhenSignaturesAreRequired) {
  config::File s = settings();
  s.RequireSignature = true;
  std::ostringstream out;
  printStartup(out, "/etc/vorna/agent.json", true, s);
  EXPECT_NE(out.str().find("  heartbeat  30s\n  signature  required for every job\n\n"),
            std::string::npos)
      << out.str();
}

TEST_F(StartupTest, PendingJobsVariants) {
  struct Case {
    std::function<void()> arrange;
    std::string want;  // prefix of the block
  } cases[] = {
      {[&] {
         mw.script("GET", "/executions", Answer{200, "[]"});
       },
       "pending jobs: none\n"},
      {[&] {
         mw.script("GET", "/executions",
                   Answer{200, R"([{"id":"e","planId":"p","host":"WEB-01"}])"});
       },
       "pending jobs:\n  e  p  host=WEB-01  hostname mismatch \u2014 this agent will not claim it\n"
       "No pending job matches hostname \"web-01\".\n"},
      {[&] {
         mw.script("GET", "/executions", Answer{503, ""});
       },
       "pending jobs: (could not list: GET /executions: 503)\n"},
      {[&] { mw.stop(); }, "pending jobs: (could not list: Get \""},
  };
  for (const auto& c : cases) {
    auto s = settings();
    c.arrange();
    std::ostringstream out;
    printPendingJobs(out, s);
    EXPECT_TRUE(out.str().starts_with(c.want)) << out.str();
  }
  std::ostringstream once;
  printStartup(once, "p", true, settings());
  EXPECT_TRUE(once.str().ends_with("Agent ready, one cycle against " + mw.baseUrl() + "\n"));
}

// The report shows the server URL three times and the listing's error quotes it: a password in
// it shows nowhere, while the stored setting keeps it.
TEST_F(StartupTest, ServerPasswordIsMaskedInTheReport) {
  for (bool reachable : {true, false}) {
    auto s = settings();
    s.Server = "http://ops:hunter2@" + s.Server.substr(std::string("http://").size());
    if (!reachable) mw.stop();
    std::ostringstream out;
    printStartup(out, "p", false, s);
    EXPECT_EQ(out.str().find("hunter2"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("http://ops:***@"), std::string::npos) << out.str();
    EXPECT_TRUE(s.Server.starts_with("http://ops:hunter2@"));
  }
}

}  // namespace
}  // namespace vorna::agent
