#include "orchestrator/orchestrator.h"

#include <array>
#include <chrono>
#include <span>

#include "exec/exec.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vorna::orchestrator {

namespace {

constexpr std::array<std::string_view, 4> kPhases = {"precheck", "diagnose", "remediate", "verify"};
constexpr std::array<std::string_view, 3> kDiagnosePhases = {"precheck", "diagnose", "verify"};

// The entrypoint to start, checked along its whole path (exec::trustedProgram), or the output of
// a phase that must not start it. Entrypoints usually sit in the agent's working directory, which
// by default is shared and writable by every local user: anyone could have put a program there,
// or a directory on its way, for the agent to run with its rights. A missing file gives an empty
// output: it reads as a program that could not be started.
struct NotRun {
  std::string output{};  // what the phase reports: nothing for a missing entrypoint
  std::string why{};     // the check's error, for the log
};

std::expected<platform::TrustedFile, NotRun> checkedEntrypoint(std::string_view entrypoint,
                                                               std::string_view workdir) {
  auto file = exec::trustedProgram(workdir, entrypoint);
  if (file) return std::move(*file);
  const std::string why = file.error().message();
  if (platform::isNotFound(file.error())) return std::unexpected(NotRun{.why = why});
  return std::unexpected(NotRun{.output = "not run: " + why + "\n", .why = why});
}

// Runs one phase under the overall deadline and appends its result; true when it succeeded.
bool runPhase(const base::Context& ctx, std::string_view phase, std::string_view entrypoint,
              std::string_view workdir, base::Clock::time_point deadline, Outcome& out,
              const PhaseStarted& onStarted) {
  exec::StepResult step{.ID = std::string(phase)};
  const auto start = base::Clock::now();
  // Checked for each phase, as what an earlier phase did may have changed it; held until the
  // phase's program has started.
  auto file = checkedEntrypoint(entrypoint, workdir);
  if (!file) {
    step.ExitCode = -1;
    step.Output = exec::lastBytes(std::move(file.error().output), kMaxOutput);
    step.StartError = std::move(file.error().why);
    step.DurationMs = exec::msSince(start);
    out.steps.push_back(std::move(step));
    return false;
  }
  base::Context phaseCtx = ctx.withDeadline(deadline);
  platform::ProcessSpec spec{
      .program = file->path,
      .args = {"--phase", std::string(phase)},
      .dir = std::string(workdir),
      .env = exec::childEnvironment(),
      .combineOutput = true,
      .maxOutputBytes = kMaxScannedOutput,
      .onStarted =
          [&](const platform::ProcessTree& tree) {
            if (onStarted) onStarted(std::string(phase), tree);
          },
  };
  auto pr = platform::runProcess(phaseCtx, spec);
  step.DurationMs = exec::msSince(start);
  step.TimedOut = phaseCtx.deadlineExceeded();
  step.ExitCode = pr.exitCode();
  step.Output = exec::lastBytes(pr.output, kMaxOutput);
  if (!pr.started && !phaseCtx.done()) step.StartError = pr.startError;
  out.steps.push_back(std::move(step));
  scanEvents(pr.output, out);
  return !out.steps.back().TimedOut && out.steps.back().ExitCode == 0;
}

}  // namespace

RunResult Run(const base::Context& ctx, std::string_view entrypoint, std::string_view workdir,
              const RunOptions& opts) {
  RunResult res;
  Outcome& out = res.outcome;
  if (entrypoint.empty()) {
    res.err = base::Error("orchestrator entrypoint required");
    return res;
  }
  const auto deadline = base::after(base::Clock::now(), opts.budget);
  const std::span<const std::string_view> phases =
      opts.diagnoseOnly ? std::span<const std::string_view>(kDiagnosePhases) : kPhases;
  for (auto phase : phases) {
    // At the deadline itself nothing could run either: a budget of zero times out at once.
    if (base::Clock::now() >= deadline) {
      out.steps.push_back(exec::StepResult{.ID = std::string(phase),
                                           .ExitCode = -1,
                                           .Output = "timeout",
                                           .DurationMs = 0,
                                           .TimedOut = true});
      return res;
    }
    out.events.push_back(Event{.Type = "phase_started", .Phase = std::string(phase)});
    if (!runPhase(ctx, phase, entrypoint, workdir, deadline, out, opts.onStarted)) return res;
  }
  out.status = opts.diagnoseOnly ? "not_applicable" : "remediated";
  return res;
}

}  // namespace vorna::orchestrator
