// The outbox drain against links and files of other users, as POSIX systems make them.
#include <gtest/gtest.h>

#include <filesystem>

#include "session/delivery.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/other_user.h"

namespace vorna::agent {
namespace {

using devmw::Answer;

class DeliveryPosix : public testing::AgentTest {
 protected:
  std::string outbox() { return tmp / "state/outbox"; }
  // The agent's own result, a link to another file and, where the test may give a file away,
  // a file of another user; whether that last one is there.
  bool fillOutbox() {
    std::filesystem::create_directories(outbox());
    testing::writeText(tmp / "private.json", R"({"executionId":"private"})");
    std::filesystem::create_symlink(tmp / "private.json", outbox() + "/aaa.json");
    const bool planted = testing::canGiveAway();
    if (planted) {
      testing::writeText(outbox() + "/victim-exec-9.json", R"({"executionId":"victim-exec-9"})");
      EXPECT_TRUE(testing::giveToOtherUser(outbox() + "/victim-exec-9.json"));
    }
    testing::writeText(outbox() + "/own.json", R"({"executionId":"own"})");
    return planted;
  }
};

// Only regular files of the agent's own user are sent: a link to another file and a file planted
// by another user stay where they are, unsent, with a log line.
TEST_F(DeliveryPosix, DrainSendsOnlyTheAgentsOwnFiles) {
  const bool planted = fillOutbox();
  drainOutbox(client, ctx);
  auto results = mw.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["executionId"], "own");
  EXPECT_TRUE(std::filesystem::is_symlink(outbox() + "/aaa.json"));
  EXPECT_NE(
      logText().find("outbox drain aaa.json: read " + outbox() + "/aaa.json: is a symbolic link\n"),
      std::string::npos)
      << logText();
  if (planted) {
    EXPECT_TRUE(std::filesystem::exists(outbox() + "/victim-exec-9.json"));
    EXPECT_NE(logText().find("victim-exec-9.json: not owned by this user"), std::string::npos);
  }
}

// Files that are not the agent's own are logged once per process, however often the drain meets
// them; a file whose sending fails is logged on every drain, as that may pass.
TEST_F(DeliveryPosix, RefusedFilesAreLoggedOnce) {
  const bool planted = fillOutbox();
  mw.script("POST", ".*/result", Answer{503, "{}"}, -1);
  constexpr int kDrains = 3;
  for (int i = 0; i < kDrains; ++i) drainOutbox(client, ctx);
  auto lines = [&](const std::string& text) {
    int n = 0;
    for (auto at = logText().find(text); at != std::string::npos;
         at = logText().find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  struct Case {
    std::string line;
    int times;
  } cases[] = {
      {"outbox drain aaa.json: read " + outbox() + "/aaa.json: is a symbolic link\n", 1},
      {"outbox drain victim-exec-9.json: read " + outbox() +
           "/victim-exec-9.json: not owned by this user\n",
       planted ? 1 : 0},
      {"outbox drain own.json: ", kDrains},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.line), c.times) << c.line << logText();
  EXPECT_TRUE(std::filesystem::is_symlink(outbox() + "/aaa.json"));
  EXPECT_TRUE(std::filesystem::exists(outbox() + "/own.json"));
  EXPECT_EQ(mw.requestsMatching("POST", ".*/result").size(), static_cast<std::size_t>(kDrains));
}

}  // namespace
}  // namespace vorna::agent
