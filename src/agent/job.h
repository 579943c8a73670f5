// The job as the middleware delivers it, and the result records the agent reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::agent {

struct JobRuntime {
  std::string Entrypoint;
};

struct JobProfile {
  std::int64_t TimeoutSeconds = 0;
};

struct InterpreterReq {
  std::string Version;
};

struct JobRequirements {
  std::vector<std::string> OS;
  std::vector<std::string> Architecture;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Commands;
  std::optional<InterpreterReq> Python;
  std::optional<InterpreterReq> Powershell;
};

struct JobLease {
  std::string Host;
  std::string Resource;
  std::string Owner;
  std::int64_t TTLSeconds = 0;
};

struct JobResp {
  std::string ExecutionID;
  std::string PlanID;
  std::string PlanTitle;
  std::vector<std::string> Steps;
  std::string PlanVersion;
  std::string RepositoryCommit;
  std::string Signature;
  std::int64_t IssuedAt = 0;
  std::string PlanStatus;
  std::string Kind;
  std::optional<JobRuntime> Runtime;
  std::optional<JobProfile> Profile;
  std::string Host;
  std::optional<JobRequirements> Requirements;
  std::optional<JobLease> Lease;
  bool PlanRepo = false;
};

// Decodes one job from a poll reply. Unknown keys are ignored; wrong types are errors.
base::Result<JobResp> decodeJob(std::string_view body);

// One entry of a result's "steps".
struct StepResult {
  std::string ID;
  std::int64_t ExitCode = 0;
  std::string Output;
  std::int64_t DurationMs = 0;
  bool TimedOut = false;
  std::optional<std::int64_t> Iteration;
};

// {"id", "exitCode", "output", "durationMs"[, "timedOut"][, "iteration"]} in that order.
base::Json stepJson(const StepResult& s);

// A result document: its keys are written in alphabetical order.
base::Json resultDocument(std::vector<std::pair<std::string, base::Json>> fields);

// The plain job's result: "executionId" and "steps".
base::Json plainResult(const std::string& executionId, const std::vector<StepResult>& steps);

// A refusal: "executionId", "status", and one step named after the category with exit code 1.
base::Json refusalResult(const std::string& executionId, const std::string& status,
                         const std::string& category, const std::string& message);

// The per-step time limit: the profile's seconds when above zero, else 120 s.
std::chrono::seconds jobTimeout(const JobResp& job);

}  // namespace vorna::agent
