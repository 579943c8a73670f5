#include "job/result.h"

#include <algorithm>

namespace vorna::agent {

using base::Json;

Json stepJson(const exec::StepResult& s, TimedOutKey timedOut) {
  Json o = Json::object();
  o["id"] = s.ID;
  o["exitCode"] = s.ExitCode;
  o["output"] = s.Output;
  o["durationMs"] = s.DurationMs;
  if (s.TimedOut || timedOut == TimedOutKey::always) o["timedOut"] = s.TimedOut;
  if (s.Iteration) o["iteration"] = *s.Iteration;
  return o;
}

Json resultDocument(std::vector<std::pair<std::string, Json>> fields) {
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json o = Json::object();
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return o;
}

Json plainResult(const std::string& executionId, const std::vector<exec::StepResult>& steps) {
  Json list = Json::array();
  for (const auto& s : steps) list.push_back(stepJson(s));
  return resultDocument({{"executionId", executionId}, {"steps", std::move(list)}});
}

Json repoResult(const std::string& executionId, const std::string& status,
                const std::vector<exec::StepResult>& steps, Json evidence) {
  Json list = Json::array();
  for (const auto& s : steps) list.push_back(stepJson(s));
  std::vector<std::pair<std::string, Json>> fields{
      {"executionId", executionId}, {"status", status}, {"steps", std::move(list)}};
  if (!evidence.empty()) fields.emplace_back("evidence", std::move(evidence));
  return resultDocument(std::move(fields));
}

Json refusalResult(const std::string& executionId, const std::string& status,
                   const std::string& category, const std::string& message) {
  Json list = Json::array();
  list.push_back(stepJson(exec::StepResult{.ID = category, .ExitCode = 1, .Output = message}));
  return resultDocument(
      {{"executionId", executionId}, {"status", status}, {"steps", std::move(list)}});
}

}  // namespace vorna::agent
