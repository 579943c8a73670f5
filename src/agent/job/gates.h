// The gates a job passes before anything of it runs, and the refusal that turns a job down.
#pragma once

#include <string>

#include "agent/client.h"
#include "agent/job/job.h"
#include "cap/cap.h"

namespace vorna::agent {

// Logs the refusal and delivers its result document; returns the delivery error.
base::MaybeError refuse(Client& c, const base::Context& ctx, const std::string& status,
                        const std::string& category, const std::string& message,
                        const JobResp& job);

struct KillDecision {
  bool blocked = false;
  std::string reason;
};

// Asks the operator's kill switch. Fails closed: when its state cannot be learned, it blocks.
KillDecision killBlocks(Client& c, const base::Context& ctx, const JobResp& job);

// The kill result: status "unsafe", one step "kill" with the reason.
base::Json killResult(const std::string& executionId, const std::string& reason);

// The refusal message of the first requirement the host does not meet, or none.
base::MaybeError checkRequirements(const JobResp& job, const cap::Capabilities& caps);

// With an allow-list in the job's requirements: every step's program and the entrypoint's must be
// on it. Lines that cannot be split are skipped here.
base::MaybeError refuseDisallowedCommands(const JobResp& job);

}  // namespace vorna::agent
