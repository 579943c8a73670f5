// The optional model chooser: an OpenAI-compatible chat-completions service asked which plan fits
// an incident. Every failure of it is silent; the plan choice then goes on without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "pi/client.h"

namespace vorna::pi {

inline constexpr std::string_view kDefaultLLMBase = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kDefaultLLMModel = "openai/gpt-4o-mini";
// Every model request ends within this, whatever the cycle does.
inline constexpr std::chrono::seconds kLLMTimeout{30};
// The most of a model's answer read; a longer one counts as a failed request.
inline constexpr std::size_t kMaxLLMAnswer = 1 << 20;

// Whether a model key is configured (VORNA_AI_API_KEY or OPENROUTER_API_KEY, not blank).
bool llmEnabled();
// The key: VORNA_AI_API_KEY when not blank, else OPENROUTER_API_KEY; trimmed.
std::string llmKey();
// VORNA_AI_API_BASE trimmed and without trailing "/" when not blank, else kDefaultLLMBase.
std::string llmBase();
// VORNA_AI_MODEL trimmed when not blank, else kDefaultLLMModel.
std::string llmModel();

// The chooser for c.LLM, or an empty function when no key is configured. The settings are read
// once, now; the chooser uses c.HTTP or, without one, a client of its own with a 30 s limit.
// The chooser reports nothing: any failure, and a plan id that is not in the list it is given,
// read as no choice. Safe to call from several threads.
LLMChooser llmChooser(const Client& c);

// The user message of a model request: the alert name, the evidence text, the plans (id, title
// and steps of each) and the reply format, on four lines.
std::string llmUserMessage(std::string_view alertName, std::string_view evidence,
                           const std::vector<Plan>& plans);

// One model request: POST <base>/chat/completions with the key as a bearer token, then the plan id
// and reason in the first choice's content, which must be a bare JSON object. Not tied to any
// context: only the 30 s limit ends it. Errors: transport errors, "llm status <status>", decoding
// errors, "no choices", "empty planId"; none of them holds the key.
base::Result<LLMChoice> callLLM(net::Client& http, std::string_view base, std::string_view key,
                                std::string_view model, std::string_view alertName,
                                std::string_view evidence, const std::vector<Plan>& plans);

}  // namespace vorna::pi
