#include "agent/cycle.h"

#include <fmt/format.h>

#include "agent/capabilities.h"
#include "agent/delivery.h"
#include "agent/job/gates.h"
#include "agent/job/job.h"
#include "agent/job/orchestrator.h"
#include "agent/job/plain.h"
#include "agent/job/repo.h"
#include "mw/mw.h"
#include "verify/verify.h"

namespace vorna::agent {

using base::Error;
using base::MaybeError;

namespace {

// Runs the gates and the job; every way out of here is followed by idle and afterCycle.
MaybeError handleJob(Client& c, const base::Context& ctx, const std::string& workdir,
                     const JobResp& job) {
  if (c.RequireSignature || !job.PlanVersion.empty() || !job.RepositoryCommit.empty() ||
      !job.Signature.empty()) {
    if (c.Secret.empty()) {
      return refuse(c, ctx, "unsafe", "verify", "agent has no enroll secret; re-enroll", job);
    }
    if (c.RequireSignature && job.Signature.empty()) {
      return refuse(c, ctx, "unsafe", "verify",
                    "signature required: this agent runs signed jobs only", job);
    }
    if (auto err = verify::Check(c.Secret, &c.replaySet(),
                                 verify::SignedJob{.planId = job.PlanID,
                                                   .planVersion = job.PlanVersion,
                                                   .repositoryCommit = job.RepositoryCommit,
                                                   .signature = job.Signature,
                                                   .planStatus = job.PlanStatus,
                                                   .executionId = job.ExecutionID,
                                                   .issuedAt = job.IssuedAt})) {
      return refuse(c, ctx, "unsafe", "verify", err->message(), job);
    }
    c.saveReplaySet();
  }
  // Every job asks: the global switch stops unsigned jobs too.
  if (auto kill = killBlocks(c, ctx, job); kill.blocked) {
    return postResult(c, ctx, killResult(job.ExecutionID, kill.reason), job.ExecutionID);
  }
  if (!job.PlanVersion.empty() && (!job.Lease || job.Lease->Owner != job.ExecutionID)) {
    return refuse(c, ctx, "failed", "lease", "lease missing or owner mismatch", job);
  }
  // The host is looked at only for a job that asks something of it.
  if (job.Requirements) {
    if (auto err = checkRequirements(job, currentCapabilities(c))) {
      return refuse(c, ctx, "failed", "requirements", err->message(), job);
    }
  }
  if (auto err = refuseDisallowedCommands(job, workdir)) {
    return refuse(c, ctx, "unsafe", "policy", err->message(), job);
  }
  if (job.PlanRepo) return runRepositoryJob(c, ctx, workdir, job);
  if (job.Runtime && !job.Runtime->Entrypoint.empty()) {
    return runOrchestratorJob(c, ctx, workdir, job);
  }
  if (!job.Steps.empty()) return runPlainJob(c, ctx, workdir, job);
  return refuse(c, ctx, "failed", "empty", "job has no steps, runtime.entrypoint, or planRepo",
                job);
}

}  // namespace

void afterCycle(Client& c, const base::Context& ctx) {
  postCapabilities(c, ctx);
  c.postLogs(ctx);
}

MaybeError Cycle(Client& c, const base::Context& ctx, const std::string& workdir) {
  drainOutbox(c, ctx);
  if (c.held.size() >= kMaxHeldResults) {
    return Error(
        fmt::format("{} results wait in memory for the outbox; no new job until they "
                    "are saved or sent",
                    c.held.size()));
  }
  auto resp =
      c.http->Do(ctx, net::Request{.method = "GET",
                                   .url = c.agentURL(c.Once ? "/job?wait=0" : "/job?wait=20"),
                                   .timeout = std::chrono::seconds(25),
                                   .maxBody = kMaxJobBody});
  if (!resp) return resp.error();
  if (auto err = mw::expectOK("job", *resp, kMaxJobBody)) return err;
  auto job = decodeJob(resp->body);
  if (!job) return job.error();
  if (job->ExecutionID.empty()) {
    afterCycle(c, ctx);
    return std::nullopt;
  }
  c.setState("running:" + job->ExecutionID);
  MaybeError err = handleJob(c, ctx, workdir, *job);
  c.setState("idle");
  afterCycle(c, ctx);
  return err;
}

}  // namespace vorna::agent
