#include "agent/job/plain.h"

#include "agent/delivery.h"
#include "agent/job/cancel_watch.h"
#include "agent/job/gates.h"
#include "agent/job/record.h"
#include "agent/job/result.h"
#include "agent/logf.h"
#include "exec/exec.h"

namespace vorna::agent {

using base::MaybeError;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

MaybeError cancelledMidRun(Client& c, const JobResp& job, RunningRecord& record) {
  record.finish();
  c.logf("Job: {} ({}) cancelled mid-run", job.PlanTitle, job.ExecutionID);
  return std::nullopt;
}

// A step that never ran: exit code 1 and the reason as its output.
StepResult notRun(std::string id, std::string reason, Clock::time_point start) {
  return StepResult{.ID = std::move(id),
                    .ExitCode = 1,
                    .Output = std::move(reason),
                    .DurationMs = msSince(start)};
}

}  // namespace

MaybeError runPlainJob(Client& c, const base::Context& ctx, const std::string& workdir,
                       const JobResp& job) {
  RunningRecord record(c, job);
  postStart(c, ctx, job.ExecutionID);
  auto watch = watchCancel(c, ctx, job.ExecutionID);
  c.logf("Job: {} ({})", job.PlanTitle, job.ExecutionID);
  const auto timeout = jobTimeout(job);
  std::vector<StepResult> results;
  for (std::size_t i = 0; i < job.Steps.size(); ++i) {
    if (watch->cancelled()) return cancelledMidRun(c, job, record);
    const std::string& line = job.Steps[i];
    const std::string id = "step-" + std::to_string(i);
    const auto start = Clock::now();
    if (auto refused = screenStep(line)) {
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
    auto r = exec::Run(watch->runContext(), exec::RunSpec{.id = id,
                                                          .dir = workdir,
                                                          .program = cmd->program,
                                                          .args = cmd->args,
                                                          .timeout = timeout,
                                                          .onStarted = [&](const auto& tree) {
                                                            record.stepStarted(id, tree);
                                                          }});
    results.push_back(StepResult{.ID = r.ID,
                                 .ExitCode = r.ExitCode,
                                 .Output = r.Output,
                                 .DurationMs = r.DurationMs,
                                 .TimedOut = r.TimedOut});
    c.logf("  {}: {} (exit={}, {}ms)", i, cmd->program, r.ExitCode, r.DurationMs);
  }
  if (watch->cancelled()) return cancelledMidRun(c, job, record);
  watch->stop();
  return postResult(c, ctx, plainResult(job.ExecutionID, results), job.ExecutionID,
                    [&] { record.finish(); });
}

}  // namespace vorna::agent
