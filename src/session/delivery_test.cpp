#include "session/delivery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/result.h"
#include "platform/fs.h"
#include "support/agent_fixture.h"
#include "support/files.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;
using devmw::Answer;

class Delivery : public testing::AgentTest {
 protected:
  base::Json doc(const std::string& id) {
    return plainResult(id, {{"step-0", 0, "ok<&>", 3, false, std::nullopt}});
  }
  std::string outbox() { return tmp / "state/outbox"; }
  std::size_t resultPosts() { return mw.requestsMatching("POST", ".*/result").size(); }
  // The files in the outbox, none when it does not exist.
  std::size_t outboxFiles() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(outbox(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
};

TEST_F(Delivery, RetriesWithGrowingWaitsThenPosts) {
  mw.script("POST", ".*/result", Answer{500, "{}"}, 3);
  EXPECT_FALSE(postResult(client, ctx, doc("e1"), "e1"));
  EXPECT_EQ(sleeper->waits(), (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(resultPosts(), 4u);
  ASSERT_EQ(mw.results().size(), 1u);
  EXPECT_EQ(mw.results()[0]["executionId"], "e1");
  EXPECT_NE(logText().find("result posted: e1\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(outbox() + "/e1.json"));
  auto posted = mw.requestsMatching("POST", ".*/result").back();
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(
      posted.body,
      R"({"executionId":"e1","steps":[{"id":"step-0","exitCode":0,"output":"ok\u003c\u0026\u003e","durationMs":3}]})");
}

TEST_F(Delivery, RejectedResultIsNotQueued) {
  mw.script("POST", ".*/result", Answer{422, "{}"});
  auto err = postResult(client, ctx, doc("e2"), "e2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "result: 422");
  EXPECT_EQ(resultPosts(), 1u);
  EXPECT_NE(logText().find("result rejected: 422\n"), std::string::npos);
  EXPECT_EQ(outboxFiles(), 0u);
}

TEST_F(Delivery, UndeliverableResultWaitsInTheOutboxUntilADrain) {
  mw.script("POST", ".*/result", Answer{503, "{}"}, 4);
  EXPECT_FALSE(postResult(client, ctx, doc("e3"), "e3"));
  const std::string file = platform::joinPath(outbox(), "e3.json");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(testing::readText(file), base::encodeJson(doc("e3")));
  EXPECT_TRUE(platform::isOwnerOnly(file));
  EXPECT_TRUE(platform::isOwnerOnly(outbox()));
  EXPECT_NE(logText().find("result queued in outbox: " + file + "\n"), std::string::npos);
  EXPECT_TRUE(mw.results().empty());

  drainOutbox(client, ctx);
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(mw.results().size(), 1u);
  EXPECT_EQ(mw.results()[0]["executionId"], "e3");
}

TEST_F(Delivery, DeadMiddlewareQueuesAfterFourAttempts) {
  mw.stop();
  EXPECT_FALSE(postResult(client, ctx, doc("e4"), "e4"));
  EXPECT_EQ(sleeper->waits().size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(outbox() + "/e4.json"));
  // The token never shows in the log, even though transport errors name the URL.
  EXPECT_EQ(logText().find(creds.token), std::string::npos);
}

TEST_F(Delivery, ShutdownDuringAWaitKeepsTheResult) {
  mw.script("POST", ".*/result", Answer{500, "{}"}, 4);
  auto live = ctx.withCancel();
  sleeper->stopAfter(1, [&] { live.cancel(); });
  EXPECT_FALSE(postResult(client, live, doc("e5"), "e5"));
  EXPECT_EQ(resultPosts(), 1u);
  EXPECT_TRUE(std::filesystem::exists(outbox() + "/e5.json"));
}

TEST_F(Delivery, UnusableIdsAndMissingStateDirAreNotQueued) {
  mw.stop();
  for (std::string id : {"", ".", "..", "a/b", "../x", "a\\b", "c:x"}) {
    auto err = postResult(client, ctx, doc(id), id);
    ASSERT_TRUE(err) << id;
    EXPECT_NE(err->message().find("Post \""), std::string::npos) << err->message();
  }
  EXPECT_FALSE(std::filesystem::exists(outbox()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.json"));
  client.StateDir = "";
  EXPECT_TRUE(postResult(client, ctx, doc("ok"), "ok"));
}

// Ids that would name a device on Windows stay off the disk there; elsewhere they are ordinary
// file names.
TEST_F(Delivery, IdsThatTheSystemCannotHoldAsFilesAreNotQueuedThere) {
  mw.stop();
  const bool windowsNames = platform::nameProblem("nul.json").has_value();
  for (std::string id : {"nul", "CON", "com1", "Aux"}) {
    auto err = postResult(client, ctx, doc(id), id);
    EXPECT_EQ(err.has_value(), windowsNames) << id;
    EXPECT_EQ(std::filesystem::exists(outbox() + "/" + id + ".json"), !windowsNames) << id;
  }
  if (windowsNames) {
    EXPECT_NE(logText().find("outbox: execution id \"com1\": \"com1.json\" is a device name on "
                             "Windows; the result is not kept on disk\n"),
              std::string::npos)
        << logText();
  }
  EXPECT_EQ(executionIdProblem("a/b").value_or(""), "not one plain path component");
  EXPECT_EQ(executionIdProblem("9f1c-e2"), std::nullopt);
}

TEST_F(Delivery, OutboxThatCannotBeWrittenReturnsTheDeliveryError) {
  testing::writeText(tmp / "state", "a file where the directory should be");
  base::Error cause("result: 500");
  auto err = queueOutbox(client, base::encodeJson(doc("e6")), "e6", cause);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "result: 500");
  EXPECT_NE(logText().find("outbox mkdir: "), std::string::npos);
}

// The result is written ahead and the caller told it is safe before any answer came; the copy
// goes once the middleware took it.
TEST_F(Delivery, ResultIsOnDiskWhileItIsBeingDelivered) {
  mw.script("POST", ".*/result", Answer{500, "{}"}, 1);
  int settled = 0;
  std::string duringTheWait;
  sleeper->stopAfter(1, [&] { duringTheWait = testing::readText(outbox() + "/e7.json"); });
  EXPECT_FALSE(postResult(client, ctx, doc("e7"), "e7", [&] { ++settled; }));
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(duringTheWait, base::encodeJson(doc("e7")));
  EXPECT_EQ(outboxFiles(), 0u);
  EXPECT_EQ(mw.requestsMatching("POST", ".*/result").back().body, duringTheWait);
}

// Without a disk the result is safe only once delivered; when it can be neither delivered nor
// queued, the caller is never told it is safe.
TEST_F(Delivery, WithoutADiskSettledOnlyByDelivery) {
  testing::writeText(tmp / "state", "a file where the directory should be");
  int settled = 0;
  EXPECT_FALSE(postResult(client, ctx, doc("e8"), "e8", [&] { ++settled; }));
  EXPECT_EQ(settled, 1);
  mw.stop();
  EXPECT_TRUE(postResult(client, ctx, doc("e9"), "e9", [&] { ++settled; }));
  EXPECT_EQ(settled, 1);
  EXPECT_NE(logText().find("outbox mkdir: "), std::string::npos);
}

TEST_F(Delivery, DrainTakesFiftyFilesInNameOrderAndSkipsOthers) {
  std::filesystem::create_directories(outbox() + "/sub.json");
  testing::writeText(outbox() + "/notes.txt", "x");
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "x%02d.json", i);
    testing::writeText(outbox() + "/" + name, R"({"executionId":")" + std::string(name) + "\"}");
  }
  drainOutbox(client, ctx);
  auto first = mw.results();
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front()["executionId"], "x00.json");
  EXPECT_EQ(first.back()["executionId"], "x49.json");
  drainOutbox(client, ctx);
  EXPECT_EQ(mw.results().size(), 60u);
  EXPECT_TRUE(std::filesystem::exists(outbox() + "/sub.json"));
  EXPECT_TRUE(std::filesystem::exists(outbox() + "/notes.txt"));
}

TEST_F(Delivery, DrainDropsRejectedFilesAndKeepsFailedOnes) {
  std::filesystem::create_directories(outbox());
  testing::writeText(outbox() + "/a.json", "{}");
  testing::writeText(outbox() + "/b.json", "{}");
  mw.script("POST", ".*/result", Answer{400, "{}"});
  mw.script("POST", ".*/result", Answer{502, "{}"});
  drainOutbox(client, ctx);
  EXPECT_FALSE(std::filesystem::exists(outbox() + "/a.json"));
  EXPECT_TRUE(std::filesystem::exists(outbox() + "/b.json"));
  EXPECT_EQ(logText(), "outbox drain b.json: result: 502\n");
}

TEST_F(Delivery, StartSignalFailuresAreOnlyLogged) {
  mw.script("POST", ".*/start", Answer{404, "{}"});
  postStart(client, ctx, "e7");
  EXPECT_EQ(logText(), "start signal: 404\n");
  auto req = mw.requestsMatching("POST", ".*/executions/e7/start");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body, "");
}

}  // namespace
}  // namespace vorna::agent
