#include "job/repo.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "job/frame.h"
#include "job/result.h"
#include "mw/mw.h"
#include "plan/store.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "session/logf.h"

namespace vorna::agent {

using base::Json;

namespace {

// The job's workflow, read once and checked against the tree it runs in.
base::Result<workflow::Workflow> readWorkflow(const std::string& tree) {
  auto document =
      platform::readFile(platform::joinPath(tree, plan::kWorkflowFile), plan::kMaxWorkflowFile);
  if (!document) return base::fail("missing vorna.yaml");
  auto wf = workflow::Parse(*document);
  if (!wf) return wf;
  if (auto err = workflow::checkScripts(*wf, plan::listTree(tree))) return base::fail(*err);
  return wf;
}

std::optional<Json> repositoryJob(Client& c, JobRun& run, const std::string& workdir,
                                  const JobResp& job) {
  auto fail = [&](const std::string& category, const std::string& message) -> std::optional<Json> {
    if (run.cancelled()) return std::nullopt;
    c.logf("  {}: failed: {}", category, message);
    return refusalResult(job.ExecutionID, "failed", category, message);
  };
  if (auto err = plan::checkNames(job.PlanID, job.RepositoryCommit)) {
    return fail("download", err->message());
  }
  // Where the tree goes is checked before anything is fetched for it.
  if (auto err = plan::preparePlan(workdir, job.PlanID, job.RepositoryCommit)) {
    return fail("download", err->message());
  }
  base::Result<plan::Tree> tree = [&]() -> base::Result<plan::Tree> {
    // The digest rides along for a middleware that serves archives by content; one that does
    // not ignores the query.
    std::string path = "/archive/" + job.PlanID;
    if (!job.ArchiveSha256.empty()) {
      path += "?commit=" + mw::queryEscape(job.RepositoryCommit) + "&sha256=" + job.ArchiveSha256;
    }
    auto archive =
        plan::download(run.context(), *c.http, c.agentURL(path), job.PlanID, job.RepositoryCommit);
    if (!archive) return base::fail(c.mask(archive.error().message()));
    // Nothing of an archive other than the signed one is unpacked.
    if (!job.ArchiveSha256.empty()) {
      if (auto err =
              plan::checkDigest(*archive, job.PlanID, job.RepositoryCommit, job.ArchiveSha256)) {
        return base::fail(*err);
      }
    }
    return plan::placeTree(workdir, job.PlanID, job.RepositoryCommit, *archive, job.ArchiveSha256);
  }();
  if (!tree) return fail("download", tree.error().message());
  if (!tree->notReused.empty()) c.logf("  tree: not reused: {}", tree->notReused);
  c.logf("  tree: {} {}", tree->reused ? "reused" : "unpacked", tree->dir);
  // A commit-less job's tree is its own and goes when the job does, whatever the outcome.
  struct Remover {
    Client& c;
    const plan::Tree& tree;
    ~Remover() {
      if (!tree.temporary) return;
      if (auto err = plan::removeTree(tree.dir)) c.logf("  tree: {}", err->message());
    }
  } remover{c, *tree};
  auto wf = readWorkflow(tree->dir);
  if (!wf) return fail("parse", wf.error().message());

  const auto out = workflow::Run(run.context(), tree->dir, *wf,
                                 workflow::RunOptions{.limit = jobTimeout(job),
                                                      .diagnoseOnly = job.Kind == "diagnostic",
                                                      .onStarted = run.onStepStarted()});
  for (const auto& r : out.results) {
    c.logf("  {}: exit={}, {}ms{}", r.ID, r.ExitCode, r.DurationMs,
           r.TimedOut ? ", timed out" : "");
  }
  logNotStarted(c, out.results);
  c.logf("  status: {}", out.status);
  if (run.cancelled()) return std::nullopt;
  return repoResult(job.ExecutionID, out.status, out.results, workflowEvidence(out));
}

}  // namespace

Json workflowEvidence(const workflow::RunOutcome& out) {
  std::map<std::string, Json> byName;  // sorted keys, as every map the agent writes
  for (const auto& [name, text] : out.variables) byName[name] = text;
  for (const auto& [name, value] : out.typed) {
    Json& slot = byName[name];
    std::visit(
        [&slot](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
            if (std::isnan(v)) {
              slot = "NaN";
            } else if (std::isinf(v)) {
              slot = v > 0 ? "+Inf" : "-Inf";
            } else {
              slot = v;
            }
          } else {
            slot = v;
          }
        },
        value);
  }
  Json evidence = Json::object();
  for (auto& [name, value] : byName) evidence[name] = std::move(value);
  return evidence;
}

base::MaybeError runRepositoryJob(Client& c, const base::Context& ctx, const std::string& workdir,
                                  const JobResp& job) {
  return runJobFrame(c, ctx, job, fmt::format(" repo {}@{}", job.PlanID, job.RepositoryCommit),
                     [&](JobRun& run) { return repositoryJob(c, run, workdir, job); });
}

}  // namespace vorna::agent
