// The records a job produces: its steps' results and the result documents built from them.
// Documents are opaque to delivery, which sends them as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "exec/step.h"

namespace vorna::agent {

// When a step's "timedOut" is written: the steps of plain and repository jobs leave it out when
// false, the phases of an orchestrator job always carry it.
enum class TimedOutKey { whenTrue, always };

// One entry of a result's "steps": {"id", "exitCode", "output", "durationMs"[, "timedOut"]
// [, "iteration"]} in that order.
base::Json stepJson(const exec::StepResult& s, TimedOutKey timedOut = TimedOutKey::whenTrue);

// A result document: its keys are written in alphabetical order.
base::Json resultDocument(std::vector<std::pair<std::string, base::Json>> fields);

// The plain job's result: "executionId" and "steps".
base::Json plainResult(const std::string& executionId, const std::vector<exec::StepResult>& steps);

// A repository job's result: "executionId", "status", "steps", and "evidence" when it is not
// empty.
base::Json repoResult(const std::string& executionId, const std::string& status,
                      const std::vector<exec::StepResult>& steps, base::Json evidence);

// A refusal: "executionId", "status", and one step named after the category with exit code 1.
base::Json refusalResult(const std::string& executionId, const std::string& status,
                         const std::string& category, const std::string& message);

}  // namespace vorna::agent
