// One proposing pass: the incidents that await a diagnosis, each eligible one with a plan gets a
// change request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pi/client.h"
#include "pi/evidence.h"

namespace vorna::pi {

// Reads the incidents, the plans and the change requests, and posts one proposal for each
// incident whose evidence has a non-empty "diagnostics" list, that has no live proposal yet and
// for which a plan is found. The first request error ends the pass and is returned (it can hold
// the token: callers mask it). Writes nothing itself.
base::MaybeError Cycle(const Client& c, const base::Context& ctx);

// Whether a change request by kIdentity that is not "rejected" names the incident id in its
// reason.
bool alreadyProposed(const std::vector<ChangeRequest>& changes, std::string_view incidentId);

// The names of the evidence members, then "local" when there is local evidence, as "[a b local]";
// "(none)" when there is nothing.
std::string evidenceKeySummary(const std::optional<base::JsonMap>& evidence,
                               const std::vector<EvidenceLine>& local);

}  // namespace vorna::pi
