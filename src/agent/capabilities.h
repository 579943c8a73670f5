// The agent's side of capabilities: the overlay merge with its log lines, the capability report,
// and the requirement check of a job against the merged snapshot.
#pragma once

#include <string>

#include "agent/client.h"
#include "agent/job.h"
#include "cap/cap.h"

namespace vorna::agent {

// Applies the overlay at path to snap. An unreadable overlay logs "caps overlay read: %v", one
// that is not a JSON object logs "caps overlay json: %v"; both leave snap as discovered.
cap::Capabilities mergeCapabilities(Client& c, const std::string& path, cap::Capabilities snap);

// A fresh snapshot through the client's overlay.
cap::Capabilities currentCapabilities(Client& c);

// Posts the capability report; silent on every failure.
void postCapabilities(Client& c, const base::Context& ctx);

// The refusal message of the first requirement the host does not meet, or none.
base::MaybeError checkRequirements(const JobResp& job, const cap::Capabilities& caps);

}  // namespace vorna::agent
