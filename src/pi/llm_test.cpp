#include "pi/llm.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_llm.h"
#include "support/temp_env.h"

// GCC 12 at -O3 takes the strings of the nested reply records in the case tables below for
// uninitialised; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vorna::pi {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeLLM;

const std::string kKey = "sk-test-9d8c7b6a5f";

TEST(PiLLMSettings, KeyBaseAndModelFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;  // the rest unset
    std::string key, base, model;
  };
  const std::string defBase(kDefaultLLMBase), defModel(kDefaultLLMModel);
  const std::vector<Case> cases = {
      {"nothing set", {}, "", defBase, defModel},
      {"own key first",
       {{"VORNA_AI_API_KEY", "k1"}, {"OPENROUTER_API_KEY", "k2"}},
       "k1",
       defBase,
       defModel},
      {"blank own key: the other",
       {{"VORNA_AI_API_KEY", " \t "}, {"OPENROUTER_API_KEY", " k2\n"}},
       "k2",
       defBase,
       defModel},
      {"both blank",
       {{"VORNA_AI_API_KEY", ""}, {"OPENROUTER_API_KEY", "  "}},
       "",
       defBase,
       defModel},
      {"base trimmed, trailing slashes dropped",
       {{"VORNA_AI_API_BASE", " http://h:1/api/v1/// "}},
       "",
       "http://h:1/api/v1",
       defModel},
      {"blank base", {{"VORNA_AI_API_BASE", " "}}, "", defBase, defModel},
      {"model trimmed", {{"VORNA_AI_MODEL", " vendor/model-x "}}, "", defBase, "vendor/model-x"},
      {"blank model", {{"VORNA_AI_MODEL", "\t"}}, "", defBase, defModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    for (const char* name :
         {"VORNA_AI_API_KEY", "OPENROUTER_API_KEY", "VORNA_AI_API_BASE", "VORNA_AI_MODEL"}) {
      env.unset(name);
    }
    for (const auto& [name, value] : c.set) env.set(name, value);
    EXPECT_EQ(llmKey(), c.key);
    EXPECT_EQ(llmEnabled(), !c.key.empty());
    EXPECT_EQ(llmBase(), c.base);
    EXPECT_EQ(llmModel(), c.model);
  }
}

class PiLLMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("VORNA_AI_API_KEY").unset("OPENROUTER_API_KEY").unset("VORNA_AI_MODEL");
    env.set("VORNA_AI_API_BASE", model.baseUrl());
  }
  std::optional<LLMChoice> choose(const LLMChooser& chooser) {
    return chooser("HighCPU on web-01", R"({"incident":null,"local":[]})", plans);
  }

  testing::ScopedEnv env;
  FakeLLM model;
  const std::vector<Plan> plans = {
      Plan{.ID = "restart-web", .Title = "Restart web", .Steps = {"systemctl restart web"}},
      Plan{.ID = "off", .Title = "Disabled", .Enabled = false}};
};

TEST_F(PiLLMTest, WithoutAKeyThereIsNoChooserAndNoRequest) {
  env.set("VORNA_AI_API_KEY", " ").set("OPENROUTER_API_KEY", "");
  EXPECT_FALSE(llmChooser(Client{}));
  EXPECT_TRUE(model.requests().empty());
}

TEST_F(PiLLMTest, TheChooserSendsTheExactRequestAndReturnsThePick) {
  env.set("VORNA_AI_API_KEY", "").set("OPENROUTER_API_KEY", " " + kKey + " ");
  env.set("VORNA_AI_API_BASE", model.baseUrl() + "///");
  auto chooser = llmChooser(Client{});
  ASSERT_TRUE(chooser);
  // The settings were read when the chooser was built.
  env.set("OPENROUTER_API_KEY", "changed").set("VORNA_AI_MODEL", "changed");

  model.answer({.body = FakeLLM::withContent(R"({"planId":"off","reason":"disabled is fine"})")});
  auto choice = choose(chooser);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->PlanID, "off");  // a disabled plan is still a plan of the list
  EXPECT_EQ(choice->Reason, "disabled is fine");
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_TRUE(testing::isChatRequest(
      model.requests()[0], "openai/gpt-4o-mini", kKey,
      {"alertName=HighCPU on web-01", R"(evidence={"incident":null,"local":[]})",
       R"(plans=[{"id":"restart-web","title":"Restart web","steps":["systemctl restart web"]},)"
       R"({"id":"off","title":"Disabled","steps":[]}])",
       R"(Reply with JSON {"planId":"...","reason":"..."} only.)"}));
}

TEST_F(PiLLMTest, EveryFailureIsNoChoiceAndNoErrorHoldsTheKey) {
  env.set("VORNA_AI_API_KEY", kKey);
  auto chooser = llmChooser(Client{});
  ASSERT_TRUE(chooser);
  auto content = [](const std::string& c) { return FakeLLM::withContent(c); };
  struct Case {
    const char* name;
    FakeLLM::Reply reply;
    std::string err;  // callLLM's error; empty when the model's pick is just not in the list
  };
  const std::vector<Case> cases = {
      {"server error", {.status = 500, .body = "internal"}, "llm status 500"},
      {"rate limited", {.status = 429, .body = R"({"error":"slow down"})"}, "llm status 429"},
      {"redirect status", {.status = 304, .body = ""}, "llm status 304"},
      {"junk",
       {.body = "<html>busy</html>"},
       "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
      {"no choices", {.body = R"({"choices":[]})"}, "no choices"},
      {"choices absent", {.body = R"({"id":"x"})"}, "no choices"},
      {"choices of the wrong type",
       {.body = R"({"choices":{}})"},
       R"(json: cannot unmarshal object into field "choices" of type list)"},
      {"content not a text",
       {.body = R"({"choices":[{"message":{"content":7}}]})"},
       R"(json: cannot unmarshal number into field "content" of type string)"},
      {"no content",
       {.body = R"({"choices":[{"message":null}]})"},
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      {"a fenced block",
       {.body = content("```json\n{\"planId\":\"restart-web\"}\n```")},
       "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '`'"},
      {"text around the object",
       {.body = content(R"(Sure: {"planId":"restart-web","reason":"x"})")},
       "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: 'S'"},
      {"an array",
       {.body = content(R"([{"planId":"restart-web"}])")},
       "json: cannot unmarshal array into an object"},
      {"empty planId", {.body = content(R"({"planId":"","reason":"none fits"})")}, "empty planId"},
      {"planId absent", {.body = content(R"({"reason":"none fits"})")}, "empty planId"},
      {"planId not a text",
       {.body = content(R"({"planId":1})")},
       R"(json: cannot unmarshal number into field "planId" of type string)"},
      {"a plan that does not exist", {.body = content(R"({"planId":"reboot-all"})")}, ""},
      {"a ten-megabyte answer",
       {.body =
            content(R"({"planId":"restart-web","reason":")" + std::string(10 << 20, 'r') + "\"}")},
       "llm: answer larger than 1048576 bytes"},
  };
  net::Client http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.answer(c.reply);
    EXPECT_EQ(choose(chooser), std::nullopt);
    auto direct = callLLM(http, model.baseUrl(), kKey, "m", "a", "{}", plans);
    if (c.err.empty()) {
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(direct->PlanID, "reboot-all");
    } else {
      ASSERT_FALSE(direct.has_value());
      EXPECT_EQ(direct.error().message(), c.err);
    }
  }
}

TEST_F(PiLLMTest, ADownOrSlowModelEndsWithinItsLimit) {
  env.set("VORNA_AI_API_KEY", kKey);
  // Down: nothing listens where the fake was.
  std::string gone;
  {
    FakeLLM closed;
    gone = closed.baseUrl();
  }
  env.set("VORNA_AI_API_BASE", gone);
  EXPECT_EQ(choose(llmChooser(Client{})), std::nullopt);
  net::Client http;
  auto err = callLLM(http, gone, kKey, "m", "a", "{}", plans);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message().starts_with("Post \"" + gone + "/chat/completions\": "))
      << err.error().message();
  EXPECT_EQ(err.error().message().find(kKey), std::string::npos);

  // Slow: the client's limit ends the request (30 s in the program, 1 s here).
  env.set("VORNA_AI_API_BASE", model.baseUrl());
  model.answer({.body = FakeLLM::withContent(R"({"planId":"restart-web"})"), .delay = 10min});
  Client c;
  c.HTTP = net::Client::withTimeout(1s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(choose(llmChooser(c)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5min);
  EXPECT_EQ(model.requests().size(), 1u);
}

}  // namespace
}  // namespace vorna::pi
