#include "agent/job/frame.h"

#include "agent/delivery.h"
#include "agent/logf.h"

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

}  // namespace vorna::agent
