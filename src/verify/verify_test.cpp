#include "verify/verify.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::verify {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::int64_t kNowMs = 1700000000000;
// Just under a millisecond past kNowMs, so the instant must be truncated, not rounded.
const system_clock::time_point kNow = system_clock::time_point(
    std::chrono::duration_cast<system_clock::duration>(milliseconds(kNowMs) + nanoseconds(999999)));

constexpr const char* kSecret = "per-agent-secret";

// HMAC-SHA-256 of an arbitrary message, to forge signatures over other layouts.
std::string hmacHex(std::string_view key, std::string_view msg) {
  auto mac = platform::hmacSha256(key, msg);
  std::string out;
  for (unsigned char b : mac.value()) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

struct Job {
  std::string planId = "plan-7";
  std::string planVersion = "v3";
  std::string repositoryCommit = "0123abcd";
  std::string signature;
  std::string planStatus = "production";
  std::string executionId = "exec-1";
  std::int64_t issuedAt = kNowMs;

  SignedJob fields() const {
    return {.planId = planId,
            .planVersion = planVersion,
            .repositoryCommit = repositoryCommit,
            .signature = signature,
            .planStatus = planStatus,
            .executionId = executionId,
            .issuedAt = issuedAt};
  }

  Job& sign(std::string_view secret = kSecret) {
    signature = Sign(planId, planVersion, repositoryCommit, executionId, issuedAt, secret);
    return *this;
  }
};

base::MaybeError checkJob(const Job& j, ReplaySet* replay = nullptr,
                          system_clock::time_point now = kNow) {
  return checkAt(kSecret, replay, j.fields(), now);
}

std::string errText(const base::MaybeError& e) {
  return e ? e->message() : "<ok>";
}

TEST(VerifySign, MatchesKnownAnswers) {
  // Computed with: printf '%s' '<message>' | openssl dgst -sha256 -hmac '<secret>'
  EXPECT_EQ(Sign("plan-7", "v3", "0123abc", "exec-42", 1700000000000, "s3cret-agent-key"),
            "c2f710d3c14c40059f2790f9c80e52cd0e7a1ed4f759aa780fe24c83f9681b64");
  EXPECT_EQ(Sign("", "", "", "exec", -5, "k"),
            "c105a34b1505d28a2c112bf945dc9017074e57eff3d9f49dcb58a58de1df3dcb");
  EXPECT_EQ(Sign("p", "v", "c", "e", 0, ""),
            "d10c1e0cc5ce2e50be3dd34c16fe10ba65b686d46911fcb3397f2ec73eb82a0f");
}

// The envelope is signed over the document's bytes exactly as sent: no canonical form.
TEST(VerifyEnvelope, SignsTheDocumentBytes) {
  // Computed with: printf '%s' '<document>' | openssl dgst -sha256 -hmac 'k3y'
  const std::string doc = R"({"executionId":"e1","steps":["df -h"]})";
  const std::string sig = "ff4a5041fad789cf1b67925ac5097ddb0a3cc36d0267f1fd95aafccac5109ed3";
  EXPECT_EQ(SignEnvelope(doc, "k3y"), sig);
  EXPECT_EQ(errText(checkEnvelopeSignature("k3y", doc, sig)), "<ok>");
  // The same JSON value written another way is another document.
  EXPECT_EQ(
      errText(checkEnvelopeSignature("k3y", R"({"executionId": "e1","steps":["df -h"]})", sig)),
      "bad signature");
  EXPECT_EQ(errText(checkEnvelopeSignature("k3y", doc, "")), "signature required");
  EXPECT_EQ(errText(checkEnvelopeSignature("other", doc, sig)), "bad signature");
}

TEST(VerifyEnvelope, JobChecksInOrder) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    EnvelopeJob job;
    std::string want;
  } cases[] = {
      {"complete", {"p", "v", "c", "", "e", kNowMs, true, digest}, "<ok>"},
      {"plain job needs no digest", {"p", "v", "c", "", "e2", kNowMs, false, ""}, "<ok>"},
      {"floating commit first",
       {"", "", "latest", "", "", 0, true, ""},
       "refusing floating commit \"latest\""},
      {"plan identity", {"p", "", "c", "", "e", kNowMs, false, ""}, "plan id and version required"},
      {"status",
       {"p", "v", "c", "staging", "e", kNowMs, false, ""},
       "plan not production-approved: staging"},
      {"execution id", {"p", "v", "c", "", "", kNowMs, false, ""}, "executionId required"},
      {"digest missing",
       {"p", "v", "c", "", "e", kNowMs, true, ""},
       "archiveSha256 required for a repository job"},
      {"digest short",
       {"p", "v", "c", "", "e", kNowMs, true, digest.substr(1)},
       "archiveSha256 must be 64 lower-case hex digits"},
      {"stale before replay",
       {"p", "v", "c", "", "e", kNowMs - 600001, true, digest},
       "stale issuedAt"},
      {"replay", {"p", "v", "c", "", "e", kNowMs, true, digest}, "replayed executionId"},
  };
  ReplaySet replay(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errText(checkEnvelopeJobAt(&replay, c.job, now)), c.want);
  }
}

TEST(VerifyCheck, SignedJobPasses) {
  Job j;
  j.sign();
  EXPECT_EQ(errText(checkJob(j)), "<ok>");
}

TEST(VerifyCheck, AnyAlteredFieldIsBadSignature) {
  struct Case {
    const char* name;
    void (*alter)(Job&);
  } cases[] = {
      {"planId", [](Job& j) { j.planId = "plan-8"; }},
      {"planVersion", [](Job& j) { j.planVersion = "v4"; }},
      {"repositoryCommit", [](Job& j) { j.repositoryCommit = "0123abce"; }},
      {"executionId", [](Job& j) { j.executionId = "exec-2"; }},
      {"issuedAt", [](Job& j) { j.issuedAt -= 1; }},
      {"field boundary moved",
       [](Job& j) {
         j.planId = "plan";
         j.planVersion = "7v3";
       }},
  };
  for (const auto& c : cases) {
    Job j;
    j.sign();
    c.alter(j);
    EXPECT_EQ(errText(checkJob(j)), "bad signature") << c.name;
  }
}

TEST(VerifyCheck, OtherMessageLayoutsOrKeysAreBadSignature) {
  Job j;
  const std::string ts = std::to_string(j.issuedAt);
  const std::string forged[] = {
      // planId and planVersion swapped
      hmacHex(kSecret, "v3|plan-7|0123abcd|exec-1|" + ts),
      // another separator
      hmacHex(kSecret, "plan-7,v3,0123abcd,exec-1," + ts),
      // trailing separator
      hmacHex(kSecret, "plan-7|v3|0123abcd|exec-1|" + ts + "|"),
      // issuedAt with a leading plus sign
      hmacHex(kSecret, "plan-7|v3|0123abcd|exec-1|+" + ts),
      // another secret
      Sign(j.planId, j.planVersion, j.repositoryCommit, j.executionId, j.issuedAt, "other"),
  };
  ASSERT_EQ(hmacHex(kSecret, "plan-7|v3|0123abcd|exec-1|" + ts), j.sign().signature);
  for (const auto& sig : forged) {
    j.signature = sig;
    EXPECT_EQ(errText(checkJob(j)), "bad signature") << sig;
  }
}

TEST(VerifyCheck, SignatureMustMatchByteForByte) {
  Job j;
  j.sign();
  const std::string good = j.signature;
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, good);
  struct Case {
    std::string sig, want;
  } cases[] = {
      {upper, "bad signature"},
      {" " + good + " ", "bad signature"},
      {good.substr(0, 63), "bad signature"},
      {good + "0", "bad signature"},
      {"", "signature required"},
  };
  for (const auto& c : cases) {
    j.signature = c.sig;
    EXPECT_EQ(errText(checkJob(j)), c.want) << "signature " << c.sig;
  }
}

TEST(VerifyCheck, FreshnessWindow) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t issuedAt;
    std::string want;
  } cases[] = {
      {kNowMs, "<ok>"},
      {kNowMs - 600000, "<ok>"},
      {kNowMs - 600001, "stale issuedAt"},
      {kNowMs + kMaxClockSkewMs, "<ok>"},
      {kNowMs + kMaxClockSkewMs + 1, "issuedAt in the future"},
      {kNowMs + 3600000, "issuedAt in the future"},
      {kMax, "issuedAt in the future"},
      {0, "stale issuedAt"},
      {-1, "stale issuedAt"},
      // now - issuedAt would overflow here; an ancient job must not look fresh.
      {kMin, "stale issuedAt"},
  };
  for (const auto& c : cases) {
    Job j;
    j.issuedAt = c.issuedAt;
    j.sign();
    EXPECT_EQ(errText(checkJob(j)), c.want) << "issuedAt " << c.issuedAt;
  }
}

// The signed message cannot tell "a|b" + "c" from "a" + "b|c"; a field holding the separator is
// refused even under a signature that matches.
TEST(VerifyCheck, SignedFieldWithSeparatorIsRefused) {
  Job shifted;
  shifted.planId = "plan|7";
  shifted.planVersion = "v3";
  Job original;
  original.planId = "plan";
  original.planVersion = "7|v3";
  ASSERT_EQ(shifted.sign().signature, original.sign().signature);
  const std::string tail = " contains \"|\", the signed message's separator";
  EXPECT_EQ(errText(checkJob(shifted)), "planId" + tail);
  EXPECT_EQ(errText(checkJob(original)), "planVersion" + tail);
  struct Case {
    void (*alter)(Job&);
    std::string want;
  } cases[] = {
      {[](Job& j) { j.repositoryCommit = "abc|def"; }, "repositoryCommit" + tail},
      {[](Job& j) { j.executionId = "|"; }, "executionId" + tail},
      // Before every other check, so that no other message hides it.
      {[](Job& j) {
         j.repositoryCommit = "main";
         j.executionId = "e|1";
       },
       "executionId" + tail},
      {[](Job& j) { j.planStatus = "production|x"; }, "plan not production-approved: production|x"},
  };
  for (const auto& c : cases) {
    Job j;
    c.alter(j);
    j.sign();
    EXPECT_EQ(errText(checkJob(j)), c.want);
  }
}

TEST(VerifyCheck, WithoutExecutionIdNoFreshnessOrReplay) {
  ReplaySet replay(10);
  Job j;
  j.executionId = "";
  j.issuedAt = 0;
  j.sign();
  EXPECT_EQ(errText(checkJob(j, &replay)), "<ok>");
  EXPECT_EQ(errText(checkJob(j, &replay)), "<ok>");
}

TEST(VerifyCheck, ChecksRunInOrder) {
  struct Case {
    const char* name;
    void (*alter)(Job&);
    std::string want;
  } cases[] = {
      {"bad signature before stale",
       [](Job& j) {
         j.issuedAt = kNowMs - 3600000;
         j.signature = std::string(64, '0');
       },
       "bad signature"},
      {"commit before plan identity",
       [](Job& j) {
         j.repositoryCommit = "";
         j.planId = "";
       },
       "commit required"},
      {"plan identity before status",
       [](Job& j) {
         j.planVersion = "";
         j.planStatus = "revoked";
       },
       "plan id and version required"},
      {"status before signature",
       [](Job& j) {
         j.planStatus = "revoked";
         j.signature = "";
       },
       "plan revoked"},
      {"floating commit before everything",
       [](Job& j) {
         j.repositoryCommit = "latest";
         j.planId = "";
         j.signature = "";
       },
       "refusing floating commit \"latest\""},
  };
  for (const auto& c : cases) {
    Job j;
    j.sign();
    c.alter(j);
    EXPECT_EQ(errText(checkJob(j)), c.want) << c.name;
  }
}

TEST(VerifyCheck, PlanIdentityAndStatus) {
  struct Case {
    std::string planId, planVersion, planStatus, want;
  } cases[] = {
      {"p", "v", "", "<ok>"},
      {"p", "v", "production", "<ok>"},
      {"p", "v", "revoked", "plan revoked"},
      {"p", "v", "staging", "plan not production-approved: staging"},
      {"p", "v", "Production", "plan not production-approved: Production"},
      {"p", "v", " production", "plan not production-approved:  production"},
      {"p", "v", "Revoked", "plan not production-approved: Revoked"},
      {"", "v", "production", "plan id and version required"},
      {"p", "", "production", "plan id and version required"},
  };
  for (const auto& c : cases) {
    Job j;
    j.planId = c.planId;
    j.planVersion = c.planVersion;
    j.planStatus = c.planStatus;
    j.sign();
    EXPECT_EQ(errText(checkJob(j)), c.want)
        << c.planId << "/" << c.planVersion << "/" << c.planStatus;
  }
}

TEST(VerifyConcreteCommit, RefusesFloatingNames) {
  struct Case {
    std::string commit, want;
  } cases[] = {
      {" Main ", "refusing floating commit \" Main \""},
      {"main", "refusing floating commit \"main\""},
      {"LATEST", "refusing floating commit \"LATEST\""},
      {"Current", "refusing floating commit \"Current\""},
      {"main\n", "refusing floating commit \"main\\n\""},
      {"\xc2\xa0main", "refusing floating commit \"\\u00a0main\""},
      // Capital I with dot above lower-cases to a plain i.
      {"MA\xc4\xb0N", "refusing floating commit \"MA\xc4\xb0N\""},
      {"", "commit required"},
      {" \t\n", "commit required"},
      {"master", "<ok>"},
      {"HEAD", "<ok>"},
      {"v1.2.3", "<ok>"},
      {"release-2024", "<ok>"},
      {"mainline", "<ok>"},
      {"ma in", "<ok>"},
      {"9fceb02d0ae598e95dc970b74767f19372d61af8", "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(ConcreteCommit(c.commit)), c.want) << base::quote(c.commit);
  }
}

TEST(VerifyCheck, UsesTheWallClock) {
  Job j;
  j.issuedAt = std::chrono::floor<milliseconds>(system_clock::now().time_since_epoch()).count();
  j.sign();
  EXPECT_EQ(errText(Check(kSecret, nullptr, j.fields())), "<ok>");
  j.issuedAt -= 3600000;
  j.sign();
  EXPECT_EQ(errText(Check(kSecret, nullptr, j.fields())), "stale issuedAt");
}

TEST(VerifyReplay, SecondRunOfAnIdIsReplayed) {
  ReplaySet replay(1000);
  Job j;
  j.sign();
  EXPECT_EQ(errText(checkJob(j, &replay)), "<ok>");
  EXPECT_EQ(errText(checkJob(j, &replay)), "replayed executionId");
  // Without a set there is no memory.
  EXPECT_EQ(errText(checkJob(j, nullptr)), "<ok>");
}

TEST(VerifyReplay, IdIsForgottenAfterLimitFurtherIds) {
  ReplaySet replay(1000);
  Job first;
  first.executionId = "first";
  first.sign();
  ASSERT_EQ(errText(checkJob(first, &replay)), "<ok>");
  for (int i = 0; i < 999; ++i) {
    Job j;
    j.executionId = "id-" + std::to_string(i);
    j.sign();
    ASSERT_EQ(errText(checkJob(j, &replay)), "<ok>") << i;
  }
  EXPECT_EQ(errText(checkJob(first, &replay)), "replayed executionId");
  Job last;
  last.executionId = "id-999";
  last.sign();
  ASSERT_EQ(errText(checkJob(last, &replay)), "<ok>");
  EXPECT_EQ(errText(checkJob(first, &replay)), "<ok>");
}

TEST(VerifyReplay, RefusedJobLeavesNoTrace) {
  ReplaySet replay(10);
  Job j;
  j.sign();
  const std::string good = j.signature;
  j.signature = std::string(64, 'f');
  EXPECT_EQ(errText(checkJob(j, &replay)), "bad signature");
  j.signature = good;
  j.issuedAt = kNowMs - 600001;
  j.sign();
  EXPECT_EQ(errText(checkJob(j, &replay)), "stale issuedAt");
  j.issuedAt = kNowMs;
  j.signature = good;
  EXPECT_EQ(errText(checkJob(j, &replay)), "<ok>");
  EXPECT_EQ(errText(checkJob(j, &replay)), "replayed executionId");
}

TEST(VerifyReplaySet, EvictsOldestAndReplayKeepsPlace) {
  ReplaySet set(2);
  EXPECT_FALSE(set.Add("a"));
  EXPECT_FALSE(set.Add("b"));
  EXPECT_TRUE(set.Add("a"));   // does not make "a" the newest
  EXPECT_FALSE(set.Add("c"));  // evicts "a"
  EXPECT_TRUE(set.Add("b"));
  EXPECT_TRUE(set.Add("c"));
  EXPECT_FALSE(set.Add("a"));  // evicts "b"
  EXPECT_FALSE(set.Add("b"));
}

TEST(VerifyReplaySet, EmptyIdIsNeverRecorded) {
  ReplaySet set(1);
  EXPECT_FALSE(set.Add("x"));
  EXPECT_FALSE(set.Add(""));
  EXPECT_FALSE(set.Add(""));
  EXPECT_TRUE(set.Add("x"));  // the empty id did not evict it
}

TEST(VerifyReplaySet, LimitBelowOneActsAsOne) {
  for (int limit : {0, -5}) {
    ReplaySet set(limit);
    EXPECT_FALSE(set.Add("a")) << limit;
    EXPECT_TRUE(set.Add("a")) << limit;
    EXPECT_FALSE(set.Add("b")) << limit;
    EXPECT_FALSE(set.Add("a")) << limit;
  }
}

class ReplayFile : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string path = tmp / "state/replay.json";  // its directory is made by the first save
};

TEST_F(ReplayFile, FreshIdsSurviveARestartOwnerOnly) {
  {
    ReplaySet before(1000);
    EXPECT_FALSE(before.Add("fresh", kNowMs));
    EXPECT_FALSE(before.Add("ahead", kNowMs + kMaxClockSkewMs));
    EXPECT_FALSE(before.Add("stale", kNowMs - 600001));
    ASSERT_EQ(errText(before.save(path, kNow)), "<ok>");
  }
  const std::string text = testing::readText(path);
  EXPECT_NE(text.find("\"fresh\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"stale\""), std::string::npos) << text;
  EXPECT_TRUE(platform::isOwnerOnly(path));

  ReplaySet after(1000);
  ASSERT_EQ(errText(after.load(path, kNow)), "<ok>");
  EXPECT_TRUE(after.Add("fresh", kNowMs));
  EXPECT_TRUE(after.Add("ahead", kNowMs));
  EXPECT_FALSE(after.Add("stale", kNowMs));

  // Through the check: a job accepted before the restart is a replay after it.
  Job j;
  j.executionId = "exec-restart";
  j.sign();
  ReplaySet first(1000);
  ASSERT_EQ(errText(checkJob(j, &first)), "<ok>");
  ASSERT_EQ(errText(first.save(path, kNow)), "<ok>");
  ReplaySet second(1000);
  ASSERT_EQ(errText(second.load(path, kNow)), "<ok>");
  EXPECT_EQ(errText(checkJob(j, &second)), "replayed executionId");
}

TEST_F(ReplayFile, IdsOfStaleJobsAreDroppedOnLoad) {
  ReplaySet before(1000);
  before.Add("old", kNowMs - 600000);
  before.Add("new", kNowMs);
  ASSERT_EQ(errText(before.save(path, kNow)), "<ok>");
  ReplaySet after(1000);
  ASSERT_EQ(errText(after.load(path, kNow + milliseconds(1))), "<ok>");
  EXPECT_FALSE(after.Add("old", kNowMs));
  EXPECT_TRUE(after.Add("new", kNowMs));
}

// The host clock set hours ahead while ids are saved and loaded, then set right: a job accepted
// before is fresh again, and must still be a replay. Set hours back, nothing is forgotten early.
TEST_F(ReplayFile, ClockJumpsForgetNoIdThatCouldRunAgain) {
  Job j;
  j.executionId = "exec-jump";
  j.sign();
  ReplaySet set(1000);
  ASSERT_EQ(errText(checkJob(j, &set)), "<ok>");
  for (const auto& clock : {kNow + std::chrono::hours(5), kNow - std::chrono::hours(5)}) {
    ASSERT_EQ(errText(set.save(path, clock)), "<ok>");
    ReplaySet during(1000);
    ASSERT_EQ(errText(during.load(path, clock)), "<ok>");
    ASSERT_EQ(errText(during.save(path, clock)), "<ok>");
    ReplaySet after(1000);
    ASSERT_EQ(errText(after.load(path, kNow + std::chrono::minutes(1))), "<ok>");
    EXPECT_EQ(errText(checkJob(j, &after, kNow + std::chrono::minutes(1))), "replayed executionId");
    EXPECT_EQ(errText(checkJob(j, &set)), "replayed executionId");
  }
  // Once the jobs after it show the clock has truly moved on, it goes.
  Job later;
  later.executionId = "exec-later";
  later.issuedAt = kNowMs + 700000;
  later.sign();
  const auto laterNow = kNow + milliseconds(700000);
  ASSERT_EQ(errText(checkJob(later, &set, laterNow)), "<ok>");
  ASSERT_EQ(errText(set.save(path, laterNow)), "<ok>");
  EXPECT_EQ(testing::readText(path).find("exec-jump"), std::string::npos);
}

TEST_F(ReplayFile, LoadKeepsTheNewestUpToTheLimit) {
  ReplaySet before(10);
  for (const char* id : {"a", "b", "c"}) before.Add(id, kNowMs);
  ASSERT_EQ(errText(before.save(path, kNow)), "<ok>");
  ReplaySet after(2);
  ASSERT_EQ(errText(after.load(path, kNow)), "<ok>");
  EXPECT_TRUE(after.Add("c", kNowMs));
  EXPECT_TRUE(after.Add("b", kNowMs));
  EXPECT_FALSE(after.Add("a", kNowMs));
}

TEST_F(ReplayFile, MissingFileIsAnEmptySet) {
  ReplaySet set(10);
  EXPECT_EQ(errText(set.load(path, kNow)), "<ok>");
  EXPECT_FALSE(set.Add("x", kNowMs));
}

TEST_F(ReplayFile, UnreadableFileIsAnErrorAndAnEmptySet) {
  const std::string entry = R"({"id":"kept","issuedAt":)" + std::to_string(kNowMs) + "}";
  struct Case {
    std::string content, want;
  } cases[] = {
      {"{oops", "json: "},
      {"null", "not an object"},
      {"[]", "not an object"},
      {"{}", "no list of execution ids"},
      {R"({"executionIds":{}})", "no list of execution ids"},
      {R"({"executionIds":[)" + entry + R"(,{"id":5,"issuedAt":1}]})",
       "an entry is not an execution id with its issue time"},
      {R"({"executionIds":[)" + entry + R"(,{"id":"x","issuedAt":"1"}]})",
       "an entry is not an execution id with its issue time"},
      {R"({"executionIds":[)" + entry + R"(,{"id":"","issuedAt":1}]})",
       "an entry is not an execution id with its issue time"},
      {R"({"executionIds":[)" + entry + "]}" + std::string(1 << 20, ' '), "larger than"},
  };
  std::filesystem::create_directories(tmp / "state");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    testing::writeText(path, c.content);
    ReplaySet set(10);
    set.Add("earlier", kNowMs);
    auto err = set.load(path, kNow);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find(c.want), std::string::npos) << err->message();
    EXPECT_LT(err->message().size(), 400u);
    EXPECT_FALSE(set.Add("kept", kNowMs));
    EXPECT_FALSE(set.Add("earlier", kNowMs));
  }
}

TEST(VerifyReplaySet, ConcurrentAddsAcceptEachIdOnce) {
  constexpr int kIds = 5000;
  ReplaySet set(kIds);
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back("exec-" + std::to_string(i));

  std::array<std::vector<char>, 2> replayed;
  // Both threads start adding at once. (A future rather than std::latch: the C++ library's
  // atomic waits behind the latch can miss a wake-up on the Windows build.)
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  {
    std::array<std::jthread, 2> threads;
    for (std::size_t t = 0; t < threads.size(); ++t) {
      replayed[t].resize(kIds);
      threads[t] = std::jthread([&, t] {
        start.wait();
        for (int i = 0; i < kIds; ++i) replayed[t][i] = set.Add(ids[i]) ? 1 : 0;
      });
    }
    go.set_value();
  }
  for (int i = 0; i < kIds; ++i) {
    EXPECT_EQ(replayed[0][i] + replayed[1][i], 1) << ids[i];
  }
}

}  // namespace
}  // namespace vorna::verify
