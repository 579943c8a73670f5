#include "pi/propose.h"

#include <gtest/gtest.h>

#include "pi/cycle.h"

namespace vorna::pi {
namespace {

using base::Json;

Plan plan(std::string id, std::string title, bool enabled = true, std::int64_t streak = 0) {
  return Plan{
      .ID = std::move(id), .Title = std::move(title), .Enabled = enabled, .VerifiedStreak = streak};
}

TEST(PiBumpPatch, ThreeNumbersGetTheNextPatchAnythingElseTheSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.4.9", "1.4.10"},
      {"2.0.7", "2.0.8"},
      {"0.0.0", "0.0.1"},
      {"01.2.3", "1.2.4"},
      {"1.02.009", "1.2.10"},
      {"+1.+2.+3", "1.2.4"},
      {"-0.1.2", "0.1.3"},  // a minus zero is still zero
      {"9223372036854775807.0.1", "9223372036854775807.0.2"},
      {"v1.2.3", "v1.2.3-ai.1"},
      {"1.2", "1.2-ai.1"},
      {"1.2.3.4", "1.2.3.4-ai.1"},
      {"", "-ai.1"},
      {"1..3", "1..3-ai.1"},
      {"1.2.", "1.2.-ai.1"},
      {"1.2.+", "1.2.+-ai.1"},
      {"1.-1.3", "1.-1.3-ai.1"},
      {"1.2.3 ", "1.2.3 -ai.1"},
      {"1.2.3-rc1", "1.2.3-rc1-ai.1"},
      {"1.2.0x1", "1.2.0x1-ai.1"},
      {"1.2.\u0663", "1.2.\u0663-ai.1"},  // ARABIC-INDIC DIGIT THREE is no decimal digit here
      {"99999999999999999999.0.0", "99999999999999999999.0.0-ai.1"},  // out of range
      // The largest patch number has no successor: never a wrapped negative number.
      {"1.2.9223372036854775807", "1.2.9223372036854775807-ai.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bumpPatch(in), want) << in;
}

TEST(PiProposal, BodyCarriesThePlanTheVersionsAndTheReason) {
  Incident incident{.ID = "inc-7", .AlertName = "Disk \"full\"\t\u00e9", .Host = "web-01"};
  const Plan p{.ID = "clean-disk", .Version = "2.0.7"};
  // Members in this order, with these types; the alert name quoted with escapes.
  EXPECT_EQ(base::encodeJson(proposalBody("[diagnostics local]", incident, p)),
            R"({"planId":"clean-disk","sourceVersion":"2.0.7","targetVersion":"2.0.8",)"
            R"("gitCommit":"poc-proposal","author":"remediation-ai","filesChanged":0,)"
            R"("testsPassed":false,"reason":"remediation-ai proposal for incident inc-7: alert )"
            R"(\"Disk \\\"full\\\"\\t)"
            "\u00e9"
            R"(\" on web-01; evidence keys: [diagnostics local]; )"
            R"(plan clean-disk"})");
  const Json short_ = proposalBody("(none)", Incident{}, Plan{.ID = "p", .Version = "2.0"});
  EXPECT_EQ(short_["sourceVersion"], "2.0");
  EXPECT_EQ(short_["targetVersion"], "2.0-ai.1");
  EXPECT_EQ(short_["reason"],
            "remediation-ai proposal for incident : alert \"\" on ; evidence keys: (none); plan p");
}

TEST(PiTokenize, LowerCasedASCIIWordsEverythingElseSeparates) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"HighCPU on web-01", {"highcpu", "on", "web", "01"}},
      {"  --a--b--  ", {"a", "b"}},
      {"[diagnostics host local]", {"diagnostics", "host", "local"}},
      {"disk disk DISK", {"disk", "disk", "disk"}},
      {"caf\u00e9s na\u00efve", {"caf", "s", "na", "ve"}},  // accented letters separate
      {"\u212Aelvin", {"kelvin"}},                          // KELVIN SIGN lower-cases to k
      {"D\u0130SK", {"disk"}},  // CAPITAL I WITH DOT ABOVE lower-cases to i
      {"a\xff"
       "b\xc3",
       {"a", "b"}},  // invalid UTF-8 separates
      {"!!!", {}},
      {"", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tokenize(in), want) << in;
}

TEST(PiScorePlans, MostSharedWordsThenStreakThenSmallerId) {
  struct Case {
    const char* name;
    std::string alert;
    std::string evidence;
    std::vector<Plan> plans;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the worked example",
       "HighCPU on web-01",
       "[diagnostics local]",
       {plan("restart-web", "Restart web service"), plan("web-highcpu", "Web high CPU"),
        plan("highcpu-web-01", "any", false)},
       "web-highcpu"},
      {"equal scores: the higher streak",
       "web cpu",
       "",
       {plan("a-web", "cpu", true, 1), plan("b-web", "cpu", true, 5),
        plan("c-web", "cpu", true, 2)},
       "b-web"},
      {"equal scores and streaks: the smaller id in byte order",
       "web",
       "",
       {plan("restart-web", "x"), plan("web-highcpu", "x"), plan("Web-2", "x")},
       "Web-2"},  // upper case sorts first
      {"a word in both title and id counts once",
       "disk full",
       "",
       {plan("disk", "Disk disk DISK"), plan("full-disk", "clean")},
       "full-disk"},
      {"evidence member names count",
       "Alert",
       "[diagnostics memory local]",
       {plan("p1", "Memory pressure"), plan("p2", "Disk")},
       "p1"},
      {"disabled plans are not scored", "disk", "", {plan("disk", "Disk", false)}, std::nullopt},
      {"no shared word, no choice",
       "HighCPU",
       "[local]",
       {plan("restart-web", "Restart web service")},
       std::nullopt},
      {"punctuation has no tokens", "---", "", {plan("--", "!!")}, std::nullopt},
      {"no plans", "disk", "", {}, std::nullopt},
      {"a negative streak loses to zero",
       "disk",
       "",
       {plan("a-disk", "x", true, -1), plan("b-disk", "x", true, 0)},
       "b-disk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scorePlans(c.alert, c.plans, c.evidence), c.want) << c.name;
  }
}

TEST(PiTargetPlan, SourcesInOrderAndEachFallsThroughToTheNext) {
  const std::vector<Plan> plans = {plan("restart-web", "Restart web"),
                                   plan("off", "Disabled plan", false),
                                   plan("clean-disk", "Clean disk")};
  const Incident incident{.ID = "i1",
                          .AlertName = "disk full on web",
                          .Evidence = base::JsonMap{{"diagnostics", {"x"}}}};
  const std::vector<EvidenceLine> local = {{.Command = "uptime", .ExitCode = 0, .Output = "up"}};
  auto chosen = [&](const Client& c, const Incident& in) {
    auto p = targetPlan(c, plans, local, in);
    return p ? p->ID : std::string("(none)");
  };

  Client c;
  // The incident's own plan, even a disabled one; a plan id not in the list falls through.
  Incident own = incident;
  own.PlanID = "off";
  EXPECT_EQ(chosen(c, own), "off");
  own.PlanID = "missing";
  // The scoring: both enabled plans share one word; the smaller id wins.
  EXPECT_EQ(chosen(c, own), "clean-disk");
  EXPECT_EQ(chosen(c, incident), "clean-disk");

  // The model: told the alert, the evidence and all plans; its pick wins, disabled or not.
  std::vector<std::string> asked;
  std::optional<LLMChoice> modelSays = LLMChoice{.PlanID = "off", .Reason = "why not"};
  c.LLM = [&](const std::string& alert, const std::string& evidence, const std::vector<Plan>& ps) {
    asked.push_back(alert + "|" + evidence + "|" + std::to_string(ps.size()));
    return modelSays;
  };
  EXPECT_EQ(chosen(c, incident), "off");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            R"(disk full on web|{"incident":{"diagnostics":["x"]},"local":[{"command":"uptime",)"
            R"("exitCode":0,"output":"up"}]}|3)");
  // Its own plan still comes first and the model is not asked.
  own.PlanID = "restart-web";
  EXPECT_EQ(chosen(c, own), "restart-web");
  EXPECT_EQ(asked.size(), 1u);

  // A model pick that names no plan, or no pick, falls through to the custom chooser, which
  // rules alone: what it cannot find, the scoring does not get to find.
  modelSays = LLMChoice{.PlanID = "gone"};
  std::optional<std::string> selectorSays = "restart-web";
  c.SelectPlan = [&](const std::string&, const std::vector<Plan>&) { return selectorSays; };
  EXPECT_EQ(chosen(c, incident), "restart-web");
  modelSays = std::nullopt;
  selectorSays = "gone";
  EXPECT_EQ(chosen(c, incident), "(none)");
  selectorSays = std::nullopt;
  EXPECT_EQ(chosen(c, incident), "(none)");
  // Without the custom chooser the scoring decides.
  c.SelectPlan = nullptr;
  EXPECT_EQ(chosen(c, incident), "clean-disk");
}

TEST(PiTargetPlan, ModelIsToldNullWithoutIncidentEvidence) {
  std::string told;
  Client c;
  c.LLM = [&](const std::string&, const std::string& evidence, const std::vector<Plan>&) {
    told = evidence;
    return std::nullopt;
  };
  (void)targetPlan(c, {}, {}, Incident{});
  EXPECT_EQ(told, R"({"incident":null,"local":[]})");
  // Binary output is sent as valid UTF-8, and "<" ">" "&" escaped as the codec writes them.
  (void)targetPlan(c, {}, {{.Command = "x", .ExitCode = 1, .Output = "a\xff<&>"}},
                   Incident{.Evidence = base::JsonMap::object()});
  EXPECT_EQ(told, R"({"incident":{},"local":[{"command":"x","exitCode":1,"output":"a)"
                  "\xef\xbf\xbd"
                  R"(\u003c\u0026\u003e"}]})");
}

}  // namespace
}  // namespace vorna::pi
