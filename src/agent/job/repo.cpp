#include "agent/job/repo.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "agent/delivery.h"
#include "agent/job/archive.h"
#include "agent/job/cancel_watch.h"
#include "agent/job/result.h"
#include "agent/logf.h"
#include "base/format.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::agent {

using base::Error;
using base::Json;
using base::MaybeError;

namespace {

namespace fs = std::filesystem;

// A plan id or commit is one directory name below "plans": anything that could climb out of it,
// stay on it ("." would make a plan's tree its commits' parent, which an unpack then wipes) or
// mean something else to the file system is refused before anything is read or written.
bool namesOneDirectory(const std::string& name, bool mayBeEmpty) {
  if (name.empty()) return mayBeEmpty;
  if (name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

// Directories of a plan tree are readable by everyone (0755), as the files in them (0644).
MaybeError makeTreeDirs(const std::string& dir) {
  const fs::path p = platform::fsPath(dir);
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = p; !at.empty() && !fs::exists(fs::symlink_status(at, ec));
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) {
      return Error("mkdir " + platform::utf8Path(*it) + ": " + ec.message());
    }
    fs::permissions(*it, fs::perms(0755), ec);
  }
  return std::nullopt;
}

MaybeError removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(platform::fsPath(dir), ec);
  if (ec) return Error("remove " + dir + ": " + ec.message());
  return std::nullopt;
}

// Random enough that a plan or commit named alike is never taken for a partial tree.
std::string uniqueSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto bytes = platform::randomBytes(6);
  for (unsigned char b : bytes ? *bytes : std::string(6, '\0')) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

MaybeError renameTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(platform::fsPath(from), platform::fsPath(to), ec);
  if (ec) return Error("rename " + from + " to " + to + ": " + ec.message());
  return std::nullopt;
}

// The plans directory holds trees the agent runs without asking anyone: it must be the agent's
// own. A working directory that every local user can write (the default /tmp) would otherwise let
// anyone plant plans/<plan>/<commit>/vorna.yaml, whose names the middleware lists openly, and
// have it run. Made owner-only when missing.
MaybeError preparePlansDir(const std::string& plans) {
  if (!platform::exists(plans)) {
    if (auto err = platform::mkdirAll(plans)) return base::wrap("plan trees", *err);
  }
  if (auto err = platform::checkTrusted(plans)) return base::wrap("plan trees", *err);
  return std::nullopt;
}

}  // namespace

std::string treeDir(const std::string& workdir, const JobResp& job) {
  std::string dir = platform::joinPath(platform::joinPath(workdir, "plans"), job.PlanID);
  if (!job.RepositoryCommit.empty()) dir = platform::joinPath(dir, job.RepositoryCommit);
  return dir;
}

std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> files;
  const fs::path root = platform::fsPath(dir);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  while (!ec && it != end) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(status)) {
      fs::path rel = it->path().lexically_relative(root);
      rel.make_preferred();
      files.push_back(platform::utf8Path(rel));
    }
    it.increment(ec);
  }
  return files;
}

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

MaybeError runRepoJob(Client& c, const base::Context& ctx, const std::string& workdir,
                      const std::atomic<bool>& cancelled, const JobResp& job,
                      RunningRecord* record) {
  std::function<void()> onSettled;
  workflow::StepStarted onStarted;
  if (record) {
    onSettled = [record] { record->finish(); };
    onStarted = [record](const std::string& step, const platform::ProcessTree& tree) {
      record->stepStarted(step, tree);
    };
  }
  c.logf("Job: {} ({}) repo {}@{}", job.PlanTitle, job.ExecutionID, job.PlanID,
         job.RepositoryCommit);
  auto fail = [&](const std::string& category, const std::string& message) -> MaybeError {
    if (cancelled.load()) return std::nullopt;
    c.logf("  {}: failed: {}", category, message);
    return postResult(c, ctx, refusalResult(job.ExecutionID, "failed", category, message),
                      job.ExecutionID, onSettled);
  };

  if (!namesOneDirectory(job.PlanID, false) || !namesOneDirectory(job.RepositoryCommit, true)) {
    return fail("download",
                fmt::format("archive {}@{}: plan id and commit must each name one "
                            "directory below plans",
                            base::quote(job.PlanID), base::quote(job.RepositoryCommit)));
  }

  const auto downloadCtx = ctx.withTimeout(kArchiveTimeout);
  auto resp = c.http->Do(downloadCtx, net::Request{.method = "GET",
                                                   .url = c.agentURL("/archive/" + job.PlanID),
                                                   .timeout = kArchiveTimeout,
                                                   .maxBody = kMaxArchiveBody});
  if (!resp) return fail("download", c.mask(resp.error().message()));
  if (resp->status != 200) {
    return fail("download", fmt::format("archive {}@{}: status {}", job.PlanID,
                                        job.RepositoryCommit, resp->status));
  }

  const std::string plans = platform::joinPath(workdir, "plans");
  if (auto err = preparePlansDir(plans)) return fail("download", err->message());
  const std::string tree = treeDir(workdir, job);
  const std::string workflowFile = platform::joinPath(tree, "vorna.yaml");
  if (!platform::exists(workflowFile)) {
    // Unpacked beside the tree and renamed into place: a partial tree that already holds its
    // workflow, left by a failure or a kill, would pass for a cached one.
    const std::string partial = tree + ".unpack-" + uniqueSuffix();
    MaybeError err = removeTree(tree);
    if (!err) err = makeTreeDirs(partial);
    if (!err) err = extractTarGz(resp->body, partial);
    if (!err) err = renameTree(partial, tree);
    if (err) {
      removeTree(partial);
      return fail("download", err->message());
    }
  }
  resp->body.clear();

  auto document = platform::readFile(workflowFile, kMaxWorkflowFile);
  if (!document) return fail("parse", "missing vorna.yaml");
  auto wf = workflow::Parse(*document);
  if (!wf) return fail("parse", wf.error().message());
  if (auto checked = workflow::ParseWithFiles(*document, listTree(tree)); !checked) {
    return fail("parse", checked.error().message());
  }

  const auto out =
      workflow::Run(ctx, tree, jobTimeout(job), job.Kind == "diagnostic", *wf, onStarted);
  std::vector<StepResult> steps;
  steps.reserve(out.results.size());
  for (const auto& r : out.results) {
    c.logf("  {}: exit={}, {}ms{}", r.ID, r.ExitCode, r.DurationMs,
           r.TimedOut ? ", timed out" : "");
    steps.push_back(StepResult{.ID = r.ID,
                               .ExitCode = r.ExitCode,
                               .Output = r.Output,
                               .DurationMs = r.DurationMs,
                               .TimedOut = r.TimedOut,
                               .Iteration = r.Iteration});
  }
  c.logf("  status: {}", out.status);
  if (cancelled.load()) return std::nullopt;
  return postResult(c, ctx, repoResult(job.ExecutionID, out.status, steps, workflowEvidence(out)),
                    job.ExecutionID, onSettled);
}

MaybeError runRepositoryJob(Client& c, const base::Context& ctx, const std::string& workdir,
                            const JobResp& job) {
  RunningRecord record(c, job);
  postStart(c, ctx, job.ExecutionID);
  auto watch = watchCancel(c, ctx, job.ExecutionID);
  auto err = runRepoJob(c, watch->runContext(), workdir, watch->cancelledFlag(), job, &record);
  if (watch->cancelled()) {
    record.finish();
    c.logf("Job: {} ({}) cancelled mid-run", job.PlanTitle, job.ExecutionID);
    return std::nullopt;
  }
  return err;
}

}  // namespace vorna::agent
