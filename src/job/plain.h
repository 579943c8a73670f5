// Plain jobs: a list of command lines, each checked for privilege escalation, split into a
// program and its arguments and run without a shell.
#pragma once

#include <string>

#include "job/job.h"
#include "session/client.h"

namespace vorna::agent {

// Signals the start, runs every step under the cancellation watch and delivers the result. A job
// cancelled at the middleware stops and posts nothing. Returns the delivery error, if any.
base::MaybeError runPlainJob(Client& c, const base::Context& ctx, const std::string& workdir,
                             const JobResp& job);

}  // namespace vorna::agent
