// The gates a job passes before anything of it runs, and the refusal that turns a job down.
#pragma once

#include <string>

#include "cap/cap.h"
#include "job/job.h"
#include "session/client.h"

namespace vorna::agent {

// Logs the refusal and returns its result document.
base::Json refusal(Client& c, const std::string& status, const std::string& category,
                   const std::string& message, const JobResp& job);

// Logs the refusal and delivers its result document; returns the delivery error.
base::MaybeError refuse(Client& c, const base::Context& ctx, const std::string& status,
                        const std::string& category, const std::string& message,
                        const JobResp& job);

struct KillDecision {
  bool blocked = false;
  std::string reason;
};

// The operator's kill switch as the middleware reports it. Rules are read but decide nothing.
struct KillSnapshot {
  bool Global = false;
  std::vector<std::string> Plans{};
  std::vector<std::string> Hosts{};
  std::vector<std::string> Rules{};
};

// Decodes a kill switch answer, which must be an object. Keys match the field names in any letter
// case; where several keys name one field, a switch set by any of them counts and the lists are
// joined, so no spelling of the answer can hide a block. A null field leaves it unset. The error
// says what is wrong with the shape.
base::Result<KillSnapshot> decodeKillSnapshot(const base::Json& answer);

// Asks the operator's kill switch about a job. The global switch blocks every job; the plan and
// host lists only jobs with a plan version, and such a job is blocked when its plan, its host or
// this agent's host name is listed (letter case ignored). Fails closed: when the switch's state
// cannot be learned, or its answer is not of the expected shape, the job is blocked.
KillDecision killBlocks(Client& c, const base::Context& ctx, const JobResp& job);

// The refusal message of the first requirement the host does not meet, or none.
base::MaybeError checkRequirements(const JobResp& job, const cap::Capabilities& caps);

// With an allow-list in the job's requirements: every step's program and the entrypoint's must be
// on it (entries with a directory by the path the program resolves to from workdir). Lines that
// cannot be split are skipped here.
base::MaybeError refuseDisallowedCommands(const JobResp& job, const std::string& workdir);

}  // namespace vorna::agent
