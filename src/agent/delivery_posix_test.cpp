// The outbox drain against links and files of other users, as POSIX systems make them.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/delivery.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/other_user.h"

namespace vorna::agent {
namespace {

class DeliveryPosix : public testing::AgentTest {
 protected:
  std::string outbox() { return tmp / "state/outbox"; }
};

// Only regular files of the agent's own user are sent: a link to another file and a file planted
// by another user stay where they are, unsent, with a log line.
TEST_F(DeliveryPosix, DrainSendsOnlyTheAgentsOwnFiles) {
  std::filesystem::create_directories(outbox());
  testing::writeText(tmp / "private.json", R"({"executionId":"private"})");
  std::filesystem::create_symlink(tmp / "private.json", outbox() + "/aaa.json");
  const bool planted = testing::canGiveAway();
  if (planted) {
    testing::writeText(outbox() + "/victim-exec-9.json", R"({"executionId":"victim-exec-9"})");
    ASSERT_TRUE(testing::giveToOtherUser(outbox() + "/victim-exec-9.json"));
  }
  testing::writeText(outbox() + "/own.json", R"({"executionId":"own"})");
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

}  // namespace
}  // namespace vorna::agent
