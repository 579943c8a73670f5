// One pass of the run loop: drain the outbox, long-poll for a job, pass it through every gate,
// run it, report the result.
#pragma once

#include <functional>
#include <string>

#include "agent/client.h"
#include "agent/job.h"

namespace vorna::agent {

// The largest poll reply read; anything longer does not decode and fails the cycle.
inline constexpr std::size_t kMaxJobBody = 8 << 20;

// Runs one cycle. Errors are poll failures (the loop backs off) or delivery errors.
base::MaybeError Cycle(Client& c, const base::Context& ctx, const std::string& workdir);

}  // namespace vorna::agent
