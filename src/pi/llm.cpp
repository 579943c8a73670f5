/*
 * Asks a chat-completions service which plan fits an alert and turns the answer into a plan
 * choice. llmChooser captures the settings from the environment in a function that hands the work
 * to callLLM. callLLM posts the request and unpacks two layers of JSON: the service's answer and,
 * inside it, the model's own reply. It names its failures as errors; the chooser turns them into
 * an empty result.
 */
#include "pi/llm.h"

#include <algorithm>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "mw/mw.h"
#include "platform/platform.h"

namespace vorna::pi {

namespace {

using base::Json;
using base::JsonMap;

// Trimming first means that a variable holding just spaces counts as blank, so the getters below
// move on to their fallback.
std::string setting(std::string_view name) {
  return std::string(base::trimSpace(platform::getEnv(name)));
}

// The model sees the id, title and steps of a plan and no other field. The id must go out
// unchanged, because llmChooser compares the reply with it.
std::string plansText(const std::vector<Plan>& plans) {
  Json list = Json::array();
  for (const auto& p : plans) {
    Json entry = Json::object();
    entry["id"] = p.ID;
    entry["title"] = p.Title;
    entry["steps"] = p.Steps;
    list.push_back(std::move(entry));
  }
  return base::encodeJson(list);
}

// The content of the answer's first choice. Every choice must have the shape
// {"message": {"content": text}} (members may be absent or null).
base::Result<std::string> firstContent(const JsonMap& answer) {
  auto choices = base::listField(answer, "choices");
  if (!choices) return base::fail(choices.error());
  if (*choices == nullptr || (*choices)->empty()) return base::fail("no choices");
  std::string first;
  std::size_t index = 0;
  auto err = base::forEachRow(**choices, {.row = "a choice"}, [&](const JsonMap& choice) {
    // The index advances before the null check, so a null first choice still counts as the first:
    // [null, {...}] gives an empty string, not the second choice's text.
    const bool isFirst = index++ == 0;
    if (choice.is_null()) return base::MaybeError();
    auto message = base::objectField(choice, "message");
    if (!message) return base::MaybeError(message.error());
    if (*message == nullptr) return base::MaybeError();
    std::string content;
    // Later choices are decoded too, though their text is dropped, so content of the wrong type in
    // one of them fails the whole answer.
    if (auto err = base::readField(**message, "content", content)) return err;
    if (isFirst) first = std::move(content);
    return base::MaybeError();
  });
  if (err) return base::fail(*err);
  return first;
}

}  // namespace

bool llmEnabled() {
  return !llmKey().empty();
}

std::string llmKey() {
  std::string key = setting("VORNA_AI_API_KEY");
  return key.empty() ? setting("OPENROUTER_API_KEY") : key;
}

// callLLM appends "/chat/completions", so a base ending in "/v1/" has to lose its last slash or
// the path would hold two in a row.
std::string llmBase() {
  std::string base = setting("VORNA_AI_API_BASE");
  return base.empty() ? std::string(kDefaultLLMBase) : mw::trimBase(base);
}

std::string llmModel() {
  std::string model = setting("VORNA_AI_MODEL");
  return model.empty() ? std::string(kDefaultLLMModel) : model;
}

LLMChooser llmChooser(const Client& c) {
  if (!llmEnabled()) return {};
  std::shared_ptr<net::Client> http = c.HTTP ? c.HTTP : net::Client::withTimeout(kLLMTimeout);
  // Captured by value: the shared pointer keeps the client alive as long as the chooser, even
  // after c is gone.
  return [http, base = llmBase(), key = llmKey(), model = llmModel()](
             const std::string& alertName, const std::string& evidence,
             const std::vector<Plan>& plans) -> std::optional<LLMChoice> {
    auto choice = callLLM(*http, base, key, model, alertName, evidence, plans);
    // A failed model only means no choice: the next source decides.
    if (!choice) return std::nullopt;
    // Ids must match exactly, case included. With an empty plan list nothing matches, so the
    // result is no choice.
    if (std::none_of(plans.begin(), plans.end(),
                     [&](const Plan& p) { return p.ID == choice->PlanID; })) {
      return std::nullopt;
    }
    return *choice;
  };
}

std::string llmUserMessage(std::string_view alertName, std::string_view evidence,
                           const std::vector<Plan>& plans) {
  std::string msg = "alertName=";
  msg.append(alertName).append("\nevidence=").append(evidence);
  msg.append("\nplans=").append(plansText(plans));
  msg.append("\nReply with JSON {\"planId\":\"...\",\"reason\":\"...\"} only.");
  return msg;
}

base::Result<LLMChoice> callLLM(net::Client& http, std::string_view base, std::string_view key,
                                std::string_view model, std::string_view alertName,
                                std::string_view evidence, const std::vector<Plan>& plans) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["temperature"] = 0.2;
  body["messages"] = Json::array(
      {Json{{"role", "system"}, {"content", "You are remediation-ai. Reply with JSON only."}},
       Json{{"role", "user"}, {"content", llmUserMessage(alertName, evidence, plans)}}});
  // Not the cycle's context: the request's own limit bounds it.
  auto resp = http.Do(base::Context::background(),
                      net::Request{.method = "POST",
                                   .url = std::string(base) + "/chat/completions",
                                   .headers = {{"Content-Type", "application/json"},
                                               {"Authorization", "Bearer " + std::string(key)}},
                                   .body = base::encodeJson(body),
                                   .timeout = kLLMTimeout,
                                   .maxBody = kMaxLLMAnswer});
  if (!resp) return base::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::fail("llm status " + std::to_string(resp->status));
  }
  // Comes before parsing, so that an answer over the limit is reported as such and not as broken
  // JSON.
  if (auto err = mw::expectWhole("llm", *resp, kMaxLLMAnswer)) return base::fail(*err);
  auto answer = base::parseObject(resp->body);
  if (!answer) return base::fail(answer.error());
  auto content = firstContent(*answer);
  if (!content) return base::fail(content.error());
  // The content is a string that holds JSON again: {"planId":"p1","reason":"disk full"} fills both
  // fields. Without a planId, PlanID stays empty and the last check rejects the reply; an absent
  // reason is accepted.
  auto reply = base::parseObject(*content);
  if (!reply) return base::fail(reply.error());
  LLMChoice choice;
  if (auto err = base::readField(*reply, "planId", choice.PlanID)) return base::fail(*err);
  if (auto err = base::readField(*reply, "reason", choice.Reason)) return base::fail(*err);
  if (choice.PlanID.empty()) return base::fail("empty planId");
  return choice;
}

}  // namespace vorna::pi
