// Repository jobs: the plan's tree comes from plan storage, and the workflow at its root,
// vorna.yaml, runs there.
#pragma once

#include <string>

#include "base/json.h"
#include "job/job.h"
#include "session/client.h"
#include "workflow/workflow.h"

namespace vorna::agent {

// The whole repository job as the cycle runs it, in the job frame: the archive is downloaded,
// the tree placed (plan::placeTree), the workflow read and checked against the tree, run, and
// its result posted; a failure before the workflow runs is one "failed" result naming the stage
// ("download" or "parse"). A job cancelled at the middleware posts nothing.
base::MaybeError runRepositoryJob(Client& c, const base::Context& ctx, const std::string& workdir,
                                  const JobResp& job);

// The "evidence" object of a finished workflow: every variable as text, then the typed value of
// each captured one in its place. A float that has no JSON number form (NaN, ±Inf) is written as
// its text.
base::Json workflowEvidence(const workflow::RunOutcome& out);

}  // namespace vorna::agent
