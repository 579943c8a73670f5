#include "job/plain.h"

#include "exec/exec.h"
#include "job/frame.h"
#include "job/gates.h"
#include "job/result.h"
#include "policy/policy.h"
#include "session/logf.h"

namespace vorna::agent {

namespace {

// A step that never ran: exit code 1 and the reason as its output.
exec::StepResult notRun(std::string id, std::string reason, base::Clock::time_point start) {
  return exec::StepResult{.ID = std::move(id),
                          .ExitCode = 1,
                          .Output = std::move(reason),
                          .DurationMs = exec::msSince(start)};
}

}  // namespace

base::MaybeError runPlainJob(Client& c, const base::Context& ctx, const std::string& workdir,
                             const JobResp& job) {
  return runJobFrame(c, ctx, job, "", [&](JobRun& run) -> std::optional<base::Json> {
    const auto timeout = jobTimeout(job);
    std::vector<exec::StepResult> results;
    for (std::size_t i = 0; i < job.Steps.size(); ++i) {
      if (run.cancelled()) return std::nullopt;
      const std::string& line = job.Steps[i];
      const std::string id = "step-" + std::to_string(i);
      const auto start = base::Clock::now();
      if (auto refused = policy::ScreenCommandLine(line)) {
        results.push_back(notRun(id, refused->message(), start));
        c.logf("  {}: refused (exit=1, {}ms)", i, results.back().DurationMs);
        continue;
      }
      auto cmd = exec::Command(line);
      if (!cmd) {
        results.push_back(notRun(id, cmd.error().message(), start));
        c.logf("  {}: {} (exit=1, {}ms)", i, cmd.error().message(), results.back().DurationMs);
        continue;
      }
      results.push_back(exec::Run(run.context(), exec::RunSpec{.id = id,
                                                               .dir = workdir,
                                                               .program = cmd->program,
                                                               .args = cmd->args,
                                                               .timeout = timeout,
                                                               .onStarted = [&](const auto& tree) {
                                                                 run.stepStarted(id, tree);
                                                               }}));
      c.logf("  {}: {} (exit={}, {}ms)", i, cmd->program, results.back().ExitCode,
             results.back().DurationMs);
      logNotStarted(c, std::span(&results.back(), 1));
    }
    return plainResult(job.ExecutionID, results);
  });
}

}  // namespace vorna::agent
