#include "agent/cycle.h"

#include "agent/cancel_watch.h"
#include "agent/capabilities.h"
#include "agent/delivery.h"
#include "agent/gates.h"
#include "exec/exec.h"
#include "policy/policy.h"
#include "verify/verify.h"

namespace vorna::agent {

using base::MaybeError;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

MaybeError cancelledMidRun(Client& c, const JobResp& job) {
  c.logf("Job: {} ({}) cancelled mid-run", job.PlanTitle, job.ExecutionID);
  return std::nullopt;
}

MaybeError runPlainJob(Client& c, const base::Context& ctx, const std::string& workdir,
                       const JobResp& job) {
  postStart(c, ctx, job.ExecutionID);
  auto watch = watchCancel(c, ctx, job.ExecutionID);
  c.logf("Job: {} ({})", job.PlanTitle, job.ExecutionID);
  const auto timeout = jobTimeout(job);
  std::vector<StepResult> results;
  for (std::size_t i = 0; i < job.Steps.size(); ++i) {
    if (watch->cancelled()) return cancelledMidRun(c, job);
    const std::string& line = job.Steps[i];
    const std::string id = "step-" + std::to_string(i);
    const auto start = Clock::now();
    if (auto refused = policy::RefuseEscalation(line)) {
      std::int64_t ms = msSince(start);
      results.push_back({id, 1, refused->message(), ms, false, std::nullopt});
      c.logf("  {}: refused (exit=1, {}ms)", i, ms);
      continue;
    }
    auto cmd = exec::Command(line);
    if (!cmd) {
      std::int64_t ms = msSince(start);
      results.push_back({id, 1, cmd.error().message(), ms, false, std::nullopt});
      c.logf("  {}: {} (exit=1, {}ms)", i, cmd.error().message(), ms);
      continue;
    }
    auto r = exec::Run(watch->runContext(), id, workdir, cmd->program, timeout, cmd->args, 4096);
    results.push_back({r.ID, r.ExitCode, r.Output, r.DurationMs, r.TimedOut, std::nullopt});
    c.logf("  {}: {} (exit={}, {}ms)", i, cmd->program, r.ExitCode, r.DurationMs);
  }
  if (watch->cancelled()) return cancelledMidRun(c, job);
  watch->stop();
  return postResult(c, ctx, plainResult(job.ExecutionID, results), job.ExecutionID);
}

// Runs the gates and the job; every way out of here is followed by idle and afterCycle.
MaybeError handleJob(Client& c, const base::Context& ctx, const std::string& workdir,
                     const JobResp& job) {
  if (!job.PlanVersion.empty() || !job.RepositoryCommit.empty() || !job.Signature.empty()) {
    if (c.Secret.empty()) {
      return refuse(c, ctx, "unsafe", "verify", "agent has no enroll secret; re-enroll", job);
    }
    if (auto err = verify::Check(c.Secret, &c.replaySet(), job.PlanID, job.PlanVersion,
                                 job.RepositoryCommit, job.Signature, job.PlanStatus,
                                 job.ExecutionID, job.IssuedAt)) {
      return refuse(c, ctx, "unsafe", "verify", err->message(), job);
    }
  }
  if (!job.PlanVersion.empty()) {
    auto kill = killBlocks(c, ctx, job);
    if (kill.blocked) {
      return postResult(c, ctx, killResult(job.ExecutionID, kill.reason), job.ExecutionID);
    }
    if (!job.Lease || job.Lease->Owner != job.ExecutionID) {
      return refuse(c, ctx, "failed", "lease", "lease missing or owner mismatch", job);
    }
  }
  const cap::Capabilities caps = currentCapabilities(c);
  if (auto err = checkRequirements(job, caps)) {
    return refuse(c, ctx, "failed", "requirements", err->message(), job);
  }
  if (auto err = refuseDisallowedCommands(job)) {
    return refuse(c, ctx, "unsafe", "policy", err->message(), job);
  }
  if (job.PlanRepo) {
    return refuse(c, ctx, "failed", "unsupported",
                  "repository jobs (planRepo) are not supported by this agent yet", job);
  }
  if (job.Runtime && !job.Runtime->Entrypoint.empty()) {
    return refuse(c, ctx, "failed", "unsupported",
                  "orchestrator jobs (runtime.entrypoint) are not supported by this agent yet",
                  job);
  }
  if (!job.Steps.empty()) return runPlainJob(c, ctx, workdir, job);
  return refuse(c, ctx, "failed", "empty", "job has no steps, runtime.entrypoint, or planRepo",
                job);
}

}  // namespace

MaybeError Cycle(Client& c, const base::Context& ctx, const std::string& workdir) {
  drainOutbox(c, ctx);
  net::Request poll{"GET",
                    c.agentURL(c.Once ? "/job?wait=0" : "/job?wait=20"),
                    {},
                    std::nullopt,
                    std::chrono::seconds(25),
                    kMaxJobBody};
  auto resp = c.http->Do(ctx, poll);
  if (!resp) return resp.error();
  if (resp->status == 401) return base::wrap("job", errEnrollmentDeleted());
  if (resp->status != 200) return base::Error("job: " + std::to_string(resp->status));
  auto job = decodeJob(resp->body);
  if (!job) return job.error();
  if (job->ExecutionID.empty()) {
    c.afterCycle(ctx);
    return std::nullopt;
  }
  c.setState("running:" + job->ExecutionID);
  MaybeError err = handleJob(c, ctx, workdir, *job);
  c.setState("idle");
  c.afterCycle(ctx);
  return err;
}

}  // namespace vorna::agent
