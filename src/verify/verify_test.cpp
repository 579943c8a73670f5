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

const base::Context kCtx = base::Context::background();

base::MaybeError checkJob(const Job& j, ReplaySet* replay = nullptr,
                          system_clock::time_point now = kNow) {
  return checkAt(kCtx, kSecret, replay, j.fields(), now);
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
    EXPECT_EQ(errText(checkEnvelopeJobAt(kCtx, &replay, c.job, now)), c.want);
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
  EXPECT_EQ(errText(Check(kCtx, kSecret, nullptr, j.fields())), "<ok>");
  j.issuedAt -= 3600000;
  j.sign();
  EXPECT_EQ(errText(Check(kCtx, kSecret, nullptr, j.fields())), "stale issuedAt");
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

// A set full of ids of fresh jobs refuses the next one rather than forget an id that could still
// be replayed; once the oldest is stale, it makes room.
TEST(VerifyReplay, FullSetRefusesUntilAnIdIsStale) {
  ReplaySet replay(1000);
  Job first;
  first.executionId = "first";
  first.issuedAt = kNowMs - 60000;
  first.sign();
  ASSERT_EQ(errText(checkJob(first, &replay)), "<ok>");
  for (int i = 0; i < 999; ++i) {
    Job j;
    j.executionId = "id-" + std::to_string(i);
    j.sign();
    ASSERT_EQ(errText(checkJob(j, &replay)), "<ok>") << i;
  }
  Job last;
  last.executionId = "id-999";
  last.sign();
  EXPECT_EQ(errText(checkJob(last, &replay)),
            "replay set full: 1000 execution ids of jobs within the freshness window; signed "
            "jobs are refused until the oldest is stale");
  EXPECT_EQ(errText(checkJob(first, &replay)), "replayed executionId");
  // first is stale 9 minutes on; the rest are not.
  const auto later = kNow + std::chrono::minutes(9) + milliseconds(1);
  last.issuedAt = kNowMs + 540001;
  last.sign();
  ASSERT_EQ(errText(checkJob(last, &replay, later)), "<ok>");
  Job again;
  again.executionId = "id-0";
  again.sign();
  EXPECT_EQ(errText(checkJob(again, &replay, later)), "replayed executionId");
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

std::string admit(ReplaySet& set, std::string_view id, std::int64_t issuedAt = kNowMs,
                  system_clock::time_point now = kNow) {
  return errText(set.admit(kCtx, id, issuedAt, now));
}

const std::string kReplayed = "replayed executionId";

TEST(VerifyReplaySet, FullRefusesAndStaleIdsMakeRoom) {
  ReplaySet set(2);
  EXPECT_EQ(admit(set, "a", kNowMs - 599001), "<ok>");
  EXPECT_EQ(admit(set, "b"), "<ok>");
  EXPECT_EQ(admit(set, "a"), kReplayed);
  EXPECT_TRUE(admit(set, "c").starts_with("replay set full: 2 execution ids ")) << admit(set, "c");
  EXPECT_EQ(admit(set, "b"), kReplayed);
  // a is stale a second later: forgotten, and c takes its place.
  const auto later = kNow + std::chrono::seconds(1);
  EXPECT_EQ(admit(set, "c", kNowMs, later), "<ok>");
  EXPECT_EQ(admit(set, "b", kNowMs, later), kReplayed);
  EXPECT_EQ(admit(set, "c", kNowMs, later), kReplayed);
  EXPECT_TRUE(admit(set, "a", kNowMs, later).starts_with("replay set full: "));
}

TEST(VerifyReplaySet, EmptyIdIsNeverRecorded) {
  ReplaySet set(1);
  EXPECT_EQ(admit(set, "x"), "<ok>");
  EXPECT_EQ(admit(set, ""), "<ok>");
  EXPECT_EQ(admit(set, ""), "<ok>");
  EXPECT_EQ(admit(set, "x"), kReplayed);  // the empty id took no room
}

TEST(VerifyReplaySet, LimitBelowOneActsAsOne) {
  for (int limit : {0, -5}) {
    ReplaySet set(limit);
    EXPECT_EQ(admit(set, "a"), "<ok>") << limit;
    EXPECT_EQ(admit(set, "a"), kReplayed) << limit;
    EXPECT_TRUE(admit(set, "b").starts_with("replay set full: 1 execution ids")) << limit;
  }
}

// Ids are bounded by the file's bytes as well as by their number, so that what is accepted can
// always be written and read back.
TEST(VerifyReplaySet, FullOfBytesRefusesToo) {
  ReplaySet set(1000);
  const std::string big(kMaxReplayFile / 3, 'x');
  EXPECT_EQ(admit(set, big + "1"), "<ok>");
  EXPECT_EQ(admit(set, big + "2"), "<ok>");
  const std::string third = admit(set, big + "3");
  EXPECT_TRUE(third.starts_with("replay set full: ")) << third.substr(0, 100);
  EXPECT_NE(third.find(" bytes of execution ids "), std::string::npos) << third.substr(0, 100);
  EXPECT_LE(set.encode(kNow).size(), kMaxReplayFile);
}

class ReplayFile : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string path = tmp / "state/replay.json";  // its directory is made by the first admit
  std::string lockPath = tmp / "state/replay.lock";
  // One agent's view of the state directory's replay set.
  std::unique_ptr<ReplaySet> agent(int limit = 1000) {
    return std::make_unique<ReplaySet>(limit, path, lockPath);
  }
};

TEST_F(ReplayFile, FreshIdsSurviveARestartOwnerOnly) {
  {
    auto before = agent();
    EXPECT_EQ(admit(*before, "fresh", kNowMs), "<ok>");
    EXPECT_EQ(admit(*before, "ahead", kNowMs + kMaxClockSkewMs), "<ok>");
    EXPECT_EQ(admit(*before, "stale", kNowMs - 600001), "<ok>");
  }
  const std::string text = testing::readText(path);
  EXPECT_NE(text.find("\"fresh\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"stale\""), std::string::npos) << text;
  EXPECT_TRUE(platform::isOwnerOnly(path));
  EXPECT_TRUE(platform::isOwnerOnly(lockPath));

  auto after = agent();
  EXPECT_EQ(admit(*after, "fresh"), kReplayed);
  EXPECT_EQ(admit(*after, "ahead"), kReplayed);
  EXPECT_EQ(admit(*after, "stale"), "<ok>");
}

// Every agent on a state directory sees every id the others accepted, at once: none keeps a copy
// of its own that another's job could slip past.
TEST_F(ReplayFile, AgentsOnOneDirectoryReplayToEachOther) {
  auto service = agent();
  auto once = agent();
  Job j;
  j.executionId = "exec-shared";
  j.sign();
  ASSERT_EQ(errText(checkJob(j, service.get())), "<ok>");
  EXPECT_EQ(errText(checkJob(j, once.get())), kReplayed);
  j.executionId = "exec-other";
  j.sign();
  ASSERT_EQ(errText(checkJob(j, once.get())), "<ok>");
  EXPECT_EQ(errText(checkJob(j, service.get())), kReplayed);
  // And neither's write drops what the other added.
  auto third = agent();
  EXPECT_EQ(admit(*third, "exec-shared"), kReplayed);
  EXPECT_EQ(admit(*third, "exec-other"), kReplayed);
}

TEST_F(ReplayFile, IdsOfStaleJobsAreDropped) {
  auto set = agent();
  EXPECT_EQ(admit(*set, "old", kNowMs - 600000), "<ok>");
  EXPECT_EQ(admit(*set, "new", kNowMs), "<ok>");
  EXPECT_NE(testing::readText(path).find("\"old\""), std::string::npos);
  const auto later = kNow + milliseconds(1);
  EXPECT_EQ(admit(*agent(), "new", kNowMs, later), kReplayed);
  EXPECT_EQ(admit(*agent(), "newer", kNowMs, later), "<ok>");
  EXPECT_EQ(testing::readText(path).find("\"old\""), std::string::npos);
  EXPECT_EQ(admit(*agent(), "old", kNowMs, later), "<ok>");
}

// The host clock set hours ahead while ids are read and written, then set right: a job accepted
// before is fresh again, and must still be a replay. Set hours back, nothing is forgotten early.
TEST_F(ReplayFile, ClockJumpsForgetNoIdThatCouldRunAgain) {
  Job j;
  j.executionId = "exec-jump";
  j.sign();
  auto set = agent();
  ASSERT_EQ(errText(checkJob(j, set.get())), "<ok>");
  int n = 0;
  for (const auto& clock : {kNow + std::chrono::hours(5), kNow - std::chrono::hours(5)}) {
    ASSERT_EQ(admit(*agent(), "during-" + std::to_string(n++), kNowMs, clock), "<ok>");
    EXPECT_EQ(errText(checkJob(j, agent().get(), kNow + std::chrono::minutes(1))), kReplayed);
  }
  // Once the jobs after it show the clock has truly moved on, it goes.
  Job later;
  later.executionId = "exec-later";
  later.issuedAt = kNowMs + 700000;
  later.sign();
  ASSERT_EQ(errText(checkJob(later, set.get(), kNow + milliseconds(700000))), "<ok>");
  EXPECT_EQ(testing::readText(path).find("exec-jump"), std::string::npos);
}

// A file written with a higher limit keeps every fresh id it holds; the set is then full.
TEST_F(ReplayFile, MoreFreshIdsThanTheLimitAreAllKept) {
  auto before = agent(10);
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(admit(*before, id), "<ok>");
  auto after = agent(2);
  EXPECT_EQ(admit(*after, "a"), kReplayed);
  EXPECT_EQ(admit(*after, "c"), kReplayed);
  EXPECT_TRUE(admit(*after, "d").starts_with("replay set full: 3 execution ids "));
}

TEST_F(ReplayFile, MissingFileIsAnEmptySet) {
  EXPECT_EQ(admit(*agent(), "x"), "<ok>");
  EXPECT_EQ(admit(*agent(), "x"), kReplayed);
}

// A damaged file cannot say which ids it held, but every one of them was accepted before it was
// found, so issued at most the clock skew after: those jobs are refused until stale, later ones
// run, and the file is replaced.
TEST_F(ReplayFile, DamagedFileRefusesWhatItCouldHaveHeldUntilStale) {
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
      {R"({"executionIds":[],"damagedAt":"yesterday"})", "damagedAt is not a time"},
  };
  ASSERT_FALSE(platform::mkdirAll(tmp / "state"));
  // kNow is 2023-11-14T22:13:20.999Z.
  const std::string refusedUpTo = "2023-11-14T22:18:20Z";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    testing::writeText(path, c.content);
    const std::string found = admit(*agent(), "new");
    EXPECT_TRUE(found.starts_with("replay set: replay file " + path + ": ")) << found;
    EXPECT_NE(found.find(c.want), std::string::npos) << found;
    EXPECT_TRUE(found.ends_with("; replaced, and signed jobs issued up to " + refusedUpTo +
                                " are refused until stale, as it could have held them"))
        << found;
    EXPECT_LT(found.size(), 500u);
    EXPECT_TRUE(platform::isOwnerOnly(path));

    // Another agent reads the replacement: the same refusal, up to the same instant.
    const auto minuteOn = kNow + std::chrono::minutes(1);
    EXPECT_EQ(admit(*agent(), "kept", kNowMs + kMaxClockSkewMs, minuteOn),
              "replay set: refusing a signed job issued up to " + refusedUpTo +
                  ": the damaged replay file replaced at 2023-11-14T22:13:20Z could have held it");
    const auto fiveOn = kNow + std::chrono::minutes(5);
    EXPECT_EQ(admit(*agent(), "next", kNowMs + kMaxClockSkewMs + 1, fiveOn), "<ok>");
    EXPECT_EQ(admit(*agent(), "next", kNowMs + kMaxClockSkewMs + 1, fiveOn), kReplayed);
    // Stale, the jobs it could have held are refused by freshness alone, and the mark goes.
    const auto stale = kNow + milliseconds(kMaxClockSkewMs + kMaxAgeMs + 1);
    EXPECT_EQ(admit(*agent(), "kept", kNowMs + kMaxClockSkewMs + kMaxAgeMs + 1, stale), "<ok>");
    EXPECT_EQ(testing::readText(path).find("damagedAt"), std::string::npos);
  }
}

// What is not this agent's file to read is no damage to repair: no signed job runs until the
// operator has looked, and nothing is written over it.
TEST_F(ReplayFile, UnreadableFileRefusesEveryJob) {
  ASSERT_FALSE(platform::mkdirAll(tmp / "state"));
  const std::string tooLong = R"({"executionIds":[]})" + std::string(kMaxReplayFile, ' ');
  testing::writeText(path, tooLong);
  const std::string refused = admit(*agent(), "x");
  EXPECT_TRUE(refused.starts_with("replay set: ")) << refused;
  EXPECT_NE(refused.find("larger than"), std::string::npos) << refused;
  EXPECT_EQ(testing::readText(path).size(), tooLong.size());
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(admit(*agent(), "x").starts_with("replay set: ")) << admit(*agent(), "x");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// While another agent holds the replay file's lock, a check waits for it within its context and
// records nothing when that ends first.
TEST_F(ReplayFile, WaitsForTheLockWithinTheContext) {
  ASSERT_FALSE(platform::mkdirAll(tmp / "state"));
  auto held = platform::tryLockFile(lockPath);
  ASSERT_TRUE(held && *held);
  const base::Context ended = base::Context::background().withCancel();
  ended.cancel();
  EXPECT_EQ(errText(agent()->admit(ended, "x", kNowMs, kNow)),
            "replay set: lock " + lockPath + ": context canceled");
  held->reset();
  EXPECT_EQ(admit(*agent(), "x"), "<ok>");
}

void concurrentAdds(const std::array<ReplaySet*, 2>& sets, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("exec-" + std::to_string(i));
  std::array<std::vector<char>, 2> accepted;
  // Both threads start adding at once. (A future rather than std::latch: the C++ library's
  // atomic waits behind the latch can miss a wake-up on the Windows build.)
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  {
    std::array<std::jthread, 2> threads;
    for (std::size_t t = 0; t < threads.size(); ++t) {
      accepted[t].resize(n);
      threads[t] = std::jthread([&, t] {
        start.wait();
        for (int i = 0; i < n; ++i) {
          const auto err = sets[t]->admit(kCtx, ids[i], kNowMs, kNow);
          accepted[t][i] = !err ? 1 : 0;
          if (err && err->message() != kReplayed) ADD_FAILURE() << err->message();
        }
      });
    }
    go.set_value();
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(accepted[0][i] + accepted[1][i], 1) << ids[i];
  }
}

TEST(VerifyReplaySet, ConcurrentAddsAcceptEachIdOnce) {
  constexpr int kIds = 5000;
  ReplaySet set(kIds);
  concurrentAdds({&set, &set}, kIds);
}

// Two agents adding at once through the file: each id is accepted by one of them, and no write
// loses an id the other added.
TEST_F(ReplayFile, ConcurrentAgentsAcceptEachIdOnceAndLoseNone) {
  constexpr int kIds = 150;
  auto first = agent();
  auto second = agent();
  concurrentAdds({first.get(), second.get()}, kIds);
  auto later = agent();
  for (int i = 0; i < kIds; ++i) EXPECT_EQ(admit(*later, "exec-" + std::to_string(i)), kReplayed);
}

}  // namespace
}  // namespace vorna::verify
