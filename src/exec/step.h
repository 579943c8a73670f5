// The result of one step, as the command runner, the workflow executor and the orchestrator
// report it and as a job's result document carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"

namespace vorna::exec {

struct StepResult {
  std::string ID{};  // the caller's label: a step id or a phase name
  // 0 on success; the exit status as an unsigned 32-bit value; otherwise what the runner that
  // made the result says (-1 or 1 when there was no exit status).
  std::int64_t ExitCode = 0;
  std::string Output{};         // the last bytes of the output the runner keeps
  std::int64_t DurationMs = 0;  // wall-clock time, truncated
  bool TimedOut = false;
  std::optional<std::int64_t> Iteration{};  // the loop iteration of a workflow step
  // Why the step's program did not start (not found, no such working directory, refused by the
  // trust check); empty when it started or when the run ended before it could. For the log
  // only: the result document does not carry it.
  std::string StartError{};
};

// Milliseconds since start, truncated: how long a step took.
std::int64_t msSince(base::Clock::time_point start);

// The last n bytes of s.
std::string lastBytes(std::string s, std::size_t n);

}  // namespace vorna::exec
