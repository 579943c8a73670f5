#include "agent/job/orchestrator.h"

#include "agent/delivery.h"
#include "agent/job/cancel_watch.h"
#include "agent/job/gates.h"
#include "agent/job/record.h"
#include "agent/job/result.h"
#include "agent/logf.h"
#include "orchestrator/orchestrator.h"

namespace vorna::agent {

using base::Json;
using base::MaybeError;

namespace {

// "executionId", "steps" (the phases), "status", "evidence" and "events", the last two present
// even when empty.
Json orchestratorResult(const std::string& executionId, const orchestrator::Outcome& out) {
  Json steps = Json::array();
  for (const auto& s : out.steps) steps.push_back(orchestrator::stepJson(s));
  Json events = Json::array();
  for (const auto& e : out.events) events.push_back(orchestrator::eventJson(e));
  return resultDocument({{"executionId", executionId},
                         {"steps", std::move(steps)},
                         {"status", out.status},
                         {"evidence", Json(out.evidence)},
                         {"events", std::move(events)}});
}

}  // namespace

MaybeError runOrchestratorJob(Client& c, const base::Context& ctx, const std::string& workdir,
                              const JobResp& job) {
  RunningRecord record(c, job);
  postStart(c, ctx, job.ExecutionID);
  auto watch = watchCancel(c, ctx, job.ExecutionID);
  c.logf("Job: {} ({})", job.PlanTitle, job.ExecutionID);
  auto run = orchestrator::Run(watch->runContext(), job.Runtime->Entrypoint, workdir,
                               jobTimeout(job), job.Kind == "diagnostic",
                               [&](const std::string& phase, const platform::ProcessTree& tree) {
                                 record.stepStarted(phase, tree);
                               });
  if (watch->cancelled()) {
    record.finish();
    c.logf("Job: {} ({}) cancelled mid-run", job.PlanTitle, job.ExecutionID);
    return std::nullopt;
  }
  watch->stop();
  if (run.err) {
    record.finish();
    return refuse(c, ctx, "failed", "orchestrator", run.err->message(), job);
  }
  return postResult(c, ctx, orchestratorResult(job.ExecutionID, run.outcome), job.ExecutionID,
                    [&] { record.finish(); });
}

}  // namespace vorna::agent
