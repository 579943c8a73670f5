#include "session/client.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "session/logf.h"
#include "support/agent_fixture.h"
#include "support/files.h"

namespace vorna::agent {
namespace {

using devmw::Answer;

class ClientTest : public testing::AgentTest {};

TEST_F(ClientTest, LogLinesAreMaskedBufferedAndBounded) {
  client.logf("token {} secret {}", creds.token, creds.secret);
  client.logf("two line feeds\n\n");
  EXPECT_EQ(logText(), "token [REDACTED] secret [REDACTED]\ntwo line feeds\n\n");
  EXPECT_EQ(client.Logs(),
            (std::vector<std::string>{"token [REDACTED] secret [REDACTED]", "two line feeds"}));
  for (int i = 0; i < 200; ++i) client.logf("line {}", i);
  auto logs = client.Logs();
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front(), "line 0");
  EXPECT_EQ(logs.back(), "line 199");
}

TEST_F(ClientTest, URLPasswordsAreMaskedInLogLines) {
  client.logf("poll: Get \"http://ops:hunter2@mw.example/agent\": refused");
  EXPECT_EQ(client.Logs().back(), "poll: Get \"http://ops:***@mw.example/agent\": refused");
  EXPECT_EQ(logText().find("hunter2"), std::string::npos);
}

// A line that quotes megabytes from outside is cut, on standard error and in the relay alike;
// a credential straddling the cut is masked first, so no part of it shows.
TEST_F(ClientTest, LongLinesAreCutAfterMasking) {
  const std::string filler(kMaxLogLine - 4, 'x');
  client.logf("{}{}{}", filler, creds.token, std::string(1 << 20, 'y'));
  const std::string line = client.Logs().back();
  EXPECT_LE(line.size(), kMaxLogLine + 32);
  EXPECT_TRUE(line.starts_with(filler + "[RED")) << line.substr(filler.size());
  EXPECT_TRUE(line.ends_with(" more bytes)")) << line.substr(line.size() - 40);
  EXPECT_EQ(logText(), line + "\n");
  EXPECT_EQ(logText().find(creds.token.substr(0, 4)), std::string::npos);
}

TEST_F(ClientTest, RelayEmptiesTheBufferOnlyOnSuccess) {
  client.logf("a");
  client.logf("b");
  mw.script("POST", ".*/logs", Answer{500, "{}"});
  client.postLogs(ctx);
  EXPECT_EQ(client.Logs().size(), 2u);
  client.postLogs(ctx);
  EXPECT_TRUE(client.Logs().empty());
  EXPECT_EQ(mw.logLines(creds.id), (std::vector<std::string>{"a", "b"}));
  auto req = mw.requestsMatching("POST", ".*/logs").back();
  EXPECT_EQ(req.body, R"({"lines":["a","b"]})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  client.postLogs(ctx);  // nothing buffered: no request
  EXPECT_EQ(mw.requestsMatching("POST", ".*/logs").size(), 2u);
}

TEST_F(ClientTest, LinesLoggedDuringARelayStayForTheNext) {
  client.logf("first");
  // The relay's reply is held until a line has been logged from another thread; stopping the
  // middleware releases it.
  mw.script("POST", ".*/logs", Answer{200, "{}", "application/json", std::chrono::minutes(5)});
  std::jthread other([&] {
    mw.waitForRequests([](const auto& r) { return !r.empty(); }, std::chrono::seconds(30));
    client.logf("during");
    mw.stop();
  });
  client.postLogs(ctx);
  other.join();
  EXPECT_EQ(client.Logs(), std::vector<std::string>{"during"});
}

TEST_F(ClientTest, NoRelayWithoutIdOrToken) {
  for (int i = 0; i < 250; ++i) client.logf("l{}", i);
  client.AgentID = "";
  client.postLogs(ctx);
  client.AgentID = creds.id;
  client.Token = "";
  client.postLogs(ctx);
  EXPECT_TRUE(mw.requests().empty());
  EXPECT_EQ(client.Logs().size(), 200u);
  EXPECT_EQ(client.Logs().front(), "l50");
}

TEST_F(ClientTest, StateAndReplaySet) {
  EXPECT_EQ(client.State(), "idle");
  client.setState("running:e1");
  EXPECT_EQ(client.State(), "running:e1");
  EXPECT_EQ(&client.replaySet(), &client.replaySet());
  const auto now = std::chrono::system_clock::now();
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_FALSE(client.replaySet().admit(ctx, "x", nowMs, now));
  ASSERT_TRUE(client.replaySet().admit(ctx, "x", nowMs, now));
  EXPECT_EQ(client.replaySet().admit(ctx, "x", nowMs, now)->message(), "replayed executionId");
}

TEST(ClientFrom, CopiesSettingsAndPrefersTheSecretFromTheEnvironment) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  config::File f;
  f.Server = "http://s";
  f.Hostname = "h";
  f.AgentID = "id";
  f.Token = "tok";
  f.Secret = "file-secret";
  f.Caps = "/caps.json";
  f.StateDir = tmp / "state/deep";
  env.set("VORNA_AGENT_SECRET", " ");
  auto c = clientFrom({.once = true}, f);
  EXPECT_EQ(c->Secret, " ");  // used unchanged, without the blank test
  env.unset("VORNA_AGENT_SECRET");
  c = clientFrom({.once = false}, f);
  EXPECT_EQ(c->Secret, "file-secret");
  EXPECT_EQ(c->ServerURL, "http://s");
  EXPECT_EQ(c->CapsPath, "/caps.json");
  EXPECT_FALSE(c->Once);
  EXPECT_EQ(c->State(), "idle");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "state/deep"));
  EXPECT_TRUE(platform::isOwnerOnly(tmp / "state/deep"));
}

}  // namespace
}  // namespace vorna::agent
