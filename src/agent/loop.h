// The run loop: one job cycle after another, with a jittered poll interval and an error back-off.
#pragma once

#include <chrono>
#include <string>

#include "session/client.h"

namespace vorna::agent {

inline constexpr std::chrono::seconds kMaxBackoff{60};
// A poll interval of zero or less leaves the back-off at zero, which would poll a failing
// middleware without pause: only then does the loop wait this long after a failed cycle.
inline constexpr std::chrono::seconds kMinFailureWait{1};

// The back-off after the one just waited.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds backoff,
                                     std::chrono::nanoseconds poll);

// Runs cycles until ctx ends, after one cycle in one-cycle mode, or on a deleted enrollment.
// Always returns 0.
int runLoop(const base::Context& ctx, Client& c, const std::string& workdir, bool once,
            std::chrono::nanoseconds poll, std::chrono::nanoseconds heartbeat);

// Waits d or until ctx ends; true when the whole interval passed.
bool sleepCtx(Client& c, const base::Context& ctx, std::chrono::nanoseconds d);

}  // namespace vorna::agent
