// The orchestrator runner: calls a job's entrypoint once per phase under one overall time budget,
// records one result per phase, and picks structured event lines out of its output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "exec/step.h"
#include "platform/process.h"

namespace vorna::orchestrator {

// A structured line of the entrypoint's output, or the runner's own "phase_started".
struct Event {
  std::string Type{};  // never empty
  std::string Phase{};
  std::string Name{};
  std::optional<base::Json> Result{};  // absent when the line had none or null
};

struct Outcome {
  std::string status = "failed";                     // "remediated", "not_applicable" or "failed"
  base::JsonMap evidence = base::JsonMap::object();  // no event fills it: always empty
  std::vector<Event> events{};
  // One per phase: ID is the phase name; ExitCode 0, the exit status (an unsigned 32-bit
  // value), or -1 when there was none (not started, refused, ended by a signal, or the deadline
  // had passed before the phase); Output both output streams in order of writing, the last
  // kMaxOutput bytes; TimedOut when the phase ended at the overall deadline.
  std::vector<exec::StepResult> steps{};
};

// Run's answer: the outcome always, and the one error it has ("orchestrator entrypoint
// required"), which comes with the untouched outcome.
struct RunResult {
  Outcome outcome{};
  base::MaybeError err{};
};

// The output a phase result keeps: its last 4096 bytes.
inline constexpr std::size_t kMaxOutput = 4096;
// What is held of a phase's output for the event scan: its last 8 MiB. Events in front of that
// are lost only for an entrypoint that writes without bound.
inline constexpr std::size_t kMaxScannedOutput = 8u << 20;
// An event line longer than this ends the scan of a phase's output.
inline constexpr std::size_t kMaxEventLine = 65535;

using PhaseStarted =
    std::function<void(const std::string& phase, const platform::ProcessTree& tree)>;

// How Run runs an entrypoint.
struct RunOptions {
  base::Duration budget{};    // one deadline for all phases
  bool diagnoseOnly = false;  // leaves "remediate" out
  // When given, hears of each phase's process as it starts, on the calling thread.
  PhaseStarted onStarted{};
};

// Runs entrypoint with "--phase" and each of "precheck", "diagnose", "remediate", "verify" in
// turn ("remediate" left out when diagnoseOnly), in workdir, with exec::childEnvironment(), until
// the first phase that fails; the status is then "failed", else "remediated" (or
// "not_applicable" when diagnoseOnly). A relative entrypoint is taken from workdir, never from
// the search path. Before each phase the entrypoint is checked along its whole path
// (exec::trustedProgram: from workdir down, or from its own directory when it lies elsewhere) and
// the checked file is started; one that fails the check fails the phase with exit code -1 and
// the output "not run: " and the reason. Cancelling ctx kills the running phase (its result is not
// timed out) and ends the run. Blocks until the phase processes ended.
RunResult Run(const base::Context& ctx, std::string_view entrypoint, std::string_view workdir,
              const RunOptions& opts);

// Appends to out.events the events in output, one per line: lines (a "\r" before the "\n"
// dropped) that, trimmed, hold exactly one JSON object whose "type", "phase" and "name" are text
// and "type" is not empty; keys match without regard to case, the last of a repeated key wins.
// Other lines are skipped; a line longer than kMaxEventLine ends the scan.
void scanEvents(std::string_view output, Outcome& out);

// The document of an event in a result: type, then phase and name when not empty, result when
// present and not null.
base::Json eventJson(const Event& e);

}  // namespace vorna::orchestrator
