// One pass of the run loop: drain the outbox, long-poll for a job, pass it through every gate,
// run it, report the result.
#pragma once

#include <string>

#include "agent/client.h"

namespace vorna::agent {

// The largest poll reply read; anything longer does not decode and fails the cycle.
inline constexpr std::size_t kMaxJobBody = 8 << 20;

// Runs one cycle. Errors are poll failures (the loop backs off) or delivery errors.
base::MaybeError Cycle(Client& c, const base::Context& ctx, const std::string& workdir);

// End of every cycle whose poll was answered: the capability report, then the log relay.
void afterCycle(Client& c, const base::Context& ctx);

}  // namespace vorna::agent
