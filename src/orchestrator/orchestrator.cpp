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

// The file the launcher would start for the entrypoint: absolute, so that neither the search
// path nor a second join with the working directory can change which file it is.
base::Result<std::string> entrypointFile(std::string_view entrypoint, std::string_view workdir) {
  std::string file = platform::isAbsolutePath(entrypoint) ? std::string(entrypoint)
                                                          : platform::joinPath(workdir, entrypoint);
  if (!platform::isAbsolutePath(file)) {
    auto abs = platform::absPath(file);
    if (!abs) return abs;
    file = std::move(*abs);
  }
  // With the executable extensions the host adds, when there is such a file.
  if (auto resolved = platform::resolveProgram(file, "")) return *resolved;
  return file;
}

// Why the file must not be run, or nullopt when it may. Entrypoints usually sit in the agent's
// working directory, which by default is shared and writable by every local user: anyone could
// have put a program there for the agent to run with its rights. Only a file owned by this user
// or the administrator and writable by no one else runs. A missing file gives an empty reason:
// it reads as a program that could not be started.
std::optional<std::string> refusal(const base::Result<std::string>& file) {
  if (!file) return "not run: " + file.error().message() + "\n";
  auto err = platform::checkTrusted(*file);
  if (!err) return std::nullopt;
  if (platform::isNotFound(*err)) return std::string();
  return "not run: " + err->message() + "\n";
}

// Runs one phase under the overall deadline and appends its result; true when it succeeded.
bool runPhase(const base::Context& ctx, std::string_view phase,
              const base::Result<std::string>& file, std::string_view workdir,
              base::Clock::time_point deadline, Outcome& out, const PhaseStarted& onStarted) {
  exec::StepResult step{.ID = std::string(phase)};
  const auto start = base::Clock::now();
  if (auto why = refusal(file)) {
    step.ExitCode = -1;
    step.Output = exec::lastBytes(std::move(*why), kMaxOutput);
    step.DurationMs = exec::msSince(start);
    out.steps.push_back(std::move(step));
    return false;
  }
  base::Context phaseCtx = ctx.withDeadline(deadline);
  platform::ProcessSpec spec{
      .program = *file,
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
  const auto file = entrypointFile(entrypoint, workdir);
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
    if (!runPhase(ctx, phase, file, workdir, deadline, out, opts.onStarted)) return res;
  }
  out.status = opts.diagnoseOnly ? "not_applicable" : "remediated";
  return res;
}

}  // namespace vorna::orchestrator
