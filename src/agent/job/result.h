// The records a job produces: its steps' results and the result documents built from them.
// Documents are opaque to delivery, which sends them as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vorna::agent {

// One entry of a result's "steps".
struct StepResult {
  std::string ID{};
  std::int64_t ExitCode = 0;
  std::string Output{};
  std::int64_t DurationMs = 0;
  bool TimedOut = false;
  std::optional<std::int64_t> Iteration{};
};

// {"id", "exitCode", "output", "durationMs"[, "timedOut"][, "iteration"]} in that order.
base::Json stepJson(const StepResult& s);

// A result document: its keys are written in alphabetical order.
base::Json resultDocument(std::vector<std::pair<std::string, base::Json>> fields);

// The plain job's result: "executionId" and "steps".
base::Json plainResult(const std::string& executionId, const std::vector<StepResult>& steps);

// A repository job's result: "executionId", "status", "steps", and "evidence" when it is not
// empty.
base::Json repoResult(const std::string& executionId, const std::string& status,
                      const std::vector<StepResult>& steps, base::Json evidence);

// A refusal: "executionId", "status", and one step named after the category with exit code 1.
base::Json refusalResult(const std::string& executionId, const std::string& status,
                         const std::string& category, const std::string& message);

}  // namespace vorna::agent
