#include "job/frame.h"

#include "base/strings.h"
#include "session/delivery.h"
#include "session/logf.h"

namespace vorna::agent {

base::MaybeError runJobFrame(Client& c, const base::Context& ctx, const JobResp& job,
                             std::string_view detail, const JobBody& body) {
  RunningRecord record(c, job);
  postStart(c, ctx, job.ExecutionID);
  CancelWatch watch(c, ctx, job.ExecutionID);
  c.logf("Job: {} ({}){}", job.PlanTitle, job.ExecutionID, detail);
  JobRun run(watch, record);
  std::optional<base::Json> result = body(run);
  if (watch.cancelled() || !result) {
    record.finish();
    c.logf("Job: {} ({}) cancelled mid-run", job.PlanTitle, job.ExecutionID);
    return std::nullopt;
  }
  watch.stop();
  return postResult(c, ctx, *result, job.ExecutionID, [&record] { record.finish(); });
}

void logNotStarted(Client& c, std::span<const exec::StepResult> steps) {
  for (const auto& step : steps) {
    if (step.StartError.empty()) continue;
    c.logf("step {} did not start: {}", step.ID,
           base::excerpt(step.StartError, kMaxStartErrorLogged));
  }
}

}  // namespace vorna::agent
