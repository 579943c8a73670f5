#include "session/capabilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/skip.h"

namespace vorna::agent {
namespace {

using devmw::Answer;

class CapabilitiesTest : public testing::AgentTest {};

TEST_F(CapabilitiesTest, BrokenOverlaysAreLoggedEveryTimeAndIgnored) {
  VORNA_SKIP_ON_WINDOWS("the hostile overlays are POSIX devices and links");
  client.CapsPath = tmp / "missing.json";
  auto caps = currentCapabilities(client);
  EXPECT_EQ(cap::toJson(caps), cap::toJson(snapshot));
  EXPECT_TRUE(logText().starts_with("caps overlay read: ")) << logText();

  testing::writeText(tmp / "array.json", "[1]");
  client.CapsPath = tmp / "array.json";
  currentCapabilities(client);
  currentCapabilities(client);
  auto logs = client.Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_TRUE(logs[1].starts_with("caps overlay json: json: ")) << logs[1];
  EXPECT_EQ(logs[1], logs[2]);

  testing::writeText(tmp / "null.json", "null");
  client.CapsPath = tmp / "null.json";
  EXPECT_EQ(cap::toJson(currentCapabilities(client)), cap::toJson(snapshot));
  EXPECT_EQ(client.Logs().size(), 3u);

  // An endless device behind a link is refused by its type, not read.
  std::filesystem::create_symlink("/dev/zero", tmp / "zero.json");
  client.CapsPath = tmp / "zero.json";
  EXPECT_EQ(cap::toJson(currentCapabilities(client)), cap::toJson(snapshot));
  EXPECT_EQ(client.Logs().back(),
            "caps overlay read: read " + (tmp / "zero.json") + ": not a regular file");
}

TEST_F(CapabilitiesTest, ReportIsSilentAndNeedsCredentials) {
  mw.script("POST", ".*/capabilities", Answer{500, "{}"});
  postCapabilities(client, ctx);
  EXPECT_EQ(logText(), "");
  auto req = mw.requestsMatching("POST", ".*/capabilities");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header("Content-Type"), "application/json");
  EXPECT_EQ(req[0].body, base::encodeJson(cap::toJson(snapshot)));
  client.Token = "";
  postCapabilities(client, ctx);
  EXPECT_EQ(mw.requestsMatching("POST", ".*/capabilities").size(), 1u);
}

}  // namespace
}  // namespace vorna::agent
