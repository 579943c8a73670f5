#include "job/orchestrator.h"

#include "job/frame.h"
#include "job/gates.h"
#include "job/result.h"
#include "orchestrator/orchestrator.h"
#include "session/logf.h"

namespace vorna::agent {

using base::Json;

namespace {

// "executionId", "steps" (the phases), "status", "evidence" and "events", the last two present
// even when empty.
Json orchestratorResult(const std::string& executionId, const orchestrator::Outcome& out) {
  Json steps = Json::array();
  for (const auto& s : out.steps) steps.push_back(stepJson(s, TimedOutKey::always));
  Json events = Json::array();
  for (const auto& e : out.events) events.push_back(orchestrator::eventJson(e));
  return resultDocument({{"executionId", executionId},
                         {"steps", std::move(steps)},
                         {"status", out.status},
                         {"evidence", Json(out.evidence)},
                         {"events", std::move(events)}});
}

}  // namespace

base::MaybeError runOrchestratorJob(Client& c, const base::Context& ctx, const std::string& workdir,
                                    const JobResp& job) {
  return runJobFrame(c, ctx, job, "", [&](JobRun& run) -> std::optional<Json> {
    auto ran = orchestrator::Run(run.context(), job.Runtime->Entrypoint, workdir,
                                 orchestrator::RunOptions{.budget = jobTimeout(job),
                                                          .diagnoseOnly = job.Kind == "diagnostic",
                                                          .onStarted = run.onStepStarted()});
    logNotStarted(c, ran.outcome.steps);
    if (run.cancelled()) return std::nullopt;
    if (ran.err) return refusal(c, "failed", "orchestrator", ran.err->message(), job);
    return orchestratorResult(job.ExecutionID, ran.outcome);
  });
}

}  // namespace vorna::agent
