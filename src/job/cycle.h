// One pass of the run loop: drain the outbox, long-poll for a job, pass it through every gate,
// run it, report the result.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "job/job.h"
#include "session/client.h"
#include "verify/verify.h"

namespace vorna::agent {

// The largest poll reply read; anything longer does not decode and fails the cycle.
inline constexpr std::size_t kMaxJobBody = 8 << 20;

// The job a reply's envelope (which must be present) carries, at the instant `now`: nothing of the
// document is read before the envelope's signature holds under secret; then the document must
// decode, hold no envelope of its own, carry the reply's execution id and pass
// verify::checkEnvelopeJobAt, which records the id in replay (its file waited for within ctx).
// Otherwise the refusal.
base::Result<JobResp> openEnvelopeAt(const base::Context& ctx, std::string_view secret,
                                     verify::ReplaySet* replay, const JobResp& delivered,
                                     std::chrono::system_clock::time_point now);

// Runs one cycle. Errors are poll failures (the loop backs off) or delivery errors.
base::MaybeError Cycle(Client& c, const base::Context& ctx, const std::string& workdir);

// End of every cycle whose poll was answered: the capability report, then the log relay.
void afterCycle(Client& c, const base::Context& ctx);

}  // namespace vorna::agent
