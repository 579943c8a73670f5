// Orchestrator jobs: the job names an entrypoint on this host, which runs once per remediation
// phase.
#pragma once

#include <string>

#include "job/job.h"
#include "session/client.h"

namespace vorna::agent {

// Signals the start, runs the entrypoint's phases under the cancellation watch and delivers the
// result ("steps", "status", "evidence", "events"). A job cancelled at the middleware posts
// nothing. Returns the delivery error, if any.
base::MaybeError runOrchestratorJob(Client& c, const base::Context& ctx, const std::string& workdir,
                                    const JobResp& job);

}  // namespace vorna::agent
