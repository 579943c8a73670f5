#include "job/cycle.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "job/gates.h"
#include "job/job.h"
#include "job/orchestrator.h"
#include "job/plain.h"
#include "job/repo.h"
#include "mw/mw.h"
#include "session/capabilities.h"
#include "session/delivery.h"
#include "verify/verify.h"

namespace vorna::agent {

using base::Error;
using base::MaybeError;

// The reply's own fields are ignored once an envelope holds, all but its execution id, which must
// be the signed one since the middleware knows the job by it.
base::Result<JobResp> openEnvelopeAt(const base::Context& ctx, std::string_view secret,
                                     verify::ReplaySet* replay, const JobResp& delivered,
                                     std::chrono::system_clock::time_point now) {
  const JobEnvelope& env = *delivered.Envelope;
  if (auto err = verify::checkEnvelopeSignature(secret, env.Job, env.Signature))
    return base::fail(*err);
  auto job = decodeJob(env.Job);
  if (!job) return base::fail(base::wrap("signed job", job.error()));
  if (job->Envelope) return base::fail("signed job: holds another envelope");
  if (job->ExecutionID != delivered.ExecutionID) {
    return base::fail("signed job: executionId " + base::quote(job->ExecutionID) +
                      " is not the reply's " + base::quote(delivered.ExecutionID));
  }
  if (auto err = verify::checkEnvelopeJobAt(ctx, replay,
                                            verify::EnvelopeJob{
                                                .planId = job->PlanID,
                                                .planVersion = job->PlanVersion,
                                                .repositoryCommit = job->RepositoryCommit,
                                                .planStatus = job->PlanStatus,
                                                .executionId = job->ExecutionID,
                                                .issuedAt = job->IssuedAt,
                                                .repository = job->PlanRepo,
                                                .archiveSha256 = job->ArchiveSha256,
                                            },
                                            now)) {
    return base::fail(*err);
  }
  return job;
}

namespace {

// The most of a decoder's message a refusal quotes.
constexpr std::size_t kMaxDecodeExcerpt = 300;

// The signature checks. A job in an envelope is checked as a whole; one that names a plan or a
// commit, or carries the field signature, is checked for that; with signatures required, only an
// envelope will do. Returns the enveloped job when there is one, or the refusal.
struct Verdict {
  std::optional<JobResp> opened{};
  MaybeError refusal{};
};

Verdict verifyJob(Client& c, const base::Context& ctx, const JobResp& job) {
  const bool enveloped = job.Envelope.has_value();
  if (!c.RequireSignature && !enveloped && job.PlanVersion.empty() &&
      job.RepositoryCommit.empty() && job.Signature.empty()) {
    return {};
  }
  if (c.Secret.empty()) return {.refusal = Error("agent has no enroll secret; re-enroll")};
  if (enveloped) {
    auto opened =
        openEnvelopeAt(ctx, c.Secret, &c.replaySet(), job, std::chrono::system_clock::now());
    if (!opened) return {.refusal = opened.error()};
    return {.opened = std::move(*opened)};
  }
  if (c.RequireSignature) {
    // The field signature covers the plan's identity only, not what the job runs.
    return {.refusal = Error(job.Signature.empty()
                                 ? "signature required: this agent runs signed jobs only"
                                 : "signed envelope required: this agent runs only jobs whose "
                                   "signature covers what they run")};
  }
  if (auto err = verify::Check(ctx, c.Secret, &c.replaySet(),
                               verify::SignedJob{.planId = job.PlanID,
                                                 .planVersion = job.PlanVersion,
                                                 .repositoryCommit = job.RepositoryCommit,
                                                 .signature = job.Signature,
                                                 .planStatus = job.PlanStatus,
                                                 .executionId = job.ExecutionID,
                                                 .issuedAt = job.IssuedAt})) {
    return {.refusal = err};
  }
  return {};
}

// Runs the gates and the job; every way out of here is followed by idle and afterCycle.
MaybeError handleJob(Client& c, const base::Context& ctx, const std::string& workdir,
                     const JobResp& delivered) {
  Verdict verdict = verifyJob(c, ctx, delivered);
  if (verdict.refusal) {
    return refuse(c, ctx, "unsafe", "verify", verdict.refusal->message(), delivered);
  }
  const JobResp& job = verdict.opened ? *verdict.opened : delivered;
  // Every job asks: the global switch stops unsigned jobs too.
  if (auto kill = killBlocks(c, ctx, job); kill.blocked) {
    return refuse(c, ctx, "unsafe", "kill", kill.reason, job);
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
  if (c.outbox.held.size() >= kMaxHeldResults) {
    return Error(
        fmt::format("{} results wait in memory for the outbox; no new job until they "
                    "are saved or sent",
                    c.outbox.held.size()));
  }
  auto resp =
      c.http->Do(ctx, net::Request{.method = "GET",
                                   .url = c.agentURL(c.Once ? "/job?wait=0" : "/job?wait=20"),
                                   .timeout = std::chrono::seconds(25),
                                   .maxBody = kMaxJobBody});
  if (!resp) return resp.error();
  if (auto err = mw::expectOK("job", *resp, kMaxJobBody)) return err;
  auto decoded = decodeJob(resp->body);
  // A job the reply names but that does not decode has been handed to this agent all the same:
  // answered for under its id, it is not lost. An envelope in it is opened as in any job, since
  // the fields beside an envelope never count.
  JobResp job = decoded ? std::move(*decoded) : decodeJobIdentity(resp->body);
  if (!decoded && job.ExecutionID.empty()) return decoded.error();
  if (job.ExecutionID.empty()) {
    afterCycle(c, ctx);
    return std::nullopt;
  }
  c.setState("running:" + job.ExecutionID);
  MaybeError err = !decoded && !job.Envelope
                       ? refuse(c, ctx, "unsafe", "job",
                                base::excerpt(decoded.error().message(), kMaxDecodeExcerpt), job)
                       : handleJob(c, ctx, workdir, job);
  c.setState("idle");
  afterCycle(c, ctx);
  return err;
}

}  // namespace vorna::agent
