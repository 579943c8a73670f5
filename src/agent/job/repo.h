// Repository jobs: the plan's repository comes from the middleware as a gzip-compressed tar
// archive, is unpacked into a tree per plan and commit (which doubles as a cache), and the
// workflow at its root, vorna.yaml, runs there.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/client.h"
#include "agent/job/job.h"
#include "agent/job/record.h"
#include "base/json.h"
#include "workflow/workflow.h"

namespace vorna::agent {

// Limits of the archive download.
inline constexpr std::chrono::seconds kArchiveTimeout{60};
inline constexpr std::size_t kMaxArchiveBody = 8 << 20;
// The workflow file is read whole; the archive's files add up to 4 MiB at most.
inline constexpr std::size_t kMaxWorkflowFile = 4 << 20;

// Runs the job's workflow under ctx (the cancellation watch's run context) and posts its result,
// or one "failed" result naming the stage ("download" or "parse") that stopped it. Nothing is
// posted or logged for a failure once `cancelled` is set. Returns the error of the post.
// With a record of the running job, the record hears of each step's process and is finished once
// the posted result no longer depends on this process.
base::MaybeError runRepoJob(Client& c, const base::Context& ctx, const std::string& workdir,
                            const std::atomic<bool>& cancelled, const JobResp& job,
                            RunningRecord* record = nullptr);

// The whole repository job as the cycle runs it: the record of the running job, the start
// signal, the cancellation watch, then runRepoJob under the watch. A job cancelled at the
// middleware posts nothing.
base::MaybeError runRepositoryJob(Client& c, const base::Context& ctx, const std::string& workdir,
                                  const JobResp& job);

// <workdir>/plans/<planId>/<commit> (the commit left out when empty).
std::string treeDir(const std::string& workdir, const JobResp& job);

// The relative paths, in the host's syntax, of every entry below dir that is not a directory.
// An entry that cannot be read ends the walk; what was listed so far is returned.
std::vector<std::string> listTree(const std::string& dir);

// The "evidence" object of a finished workflow: every variable as text, then the typed value of
// each captured one in its place. A float that has no JSON number form (NaN, ±Inf) is written as
// its text.
base::Json workflowEvidence(const workflow::RunOutcome& out);

}  // namespace vorna::agent
