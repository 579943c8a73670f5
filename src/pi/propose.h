// What the proposer proposes: which plan an incident gets, and the change request that proposes
// that plan's next version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pi/client.h"
#include "pi/evidence.h"

namespace vorna::pi {

// The change request for an incident: the plan, its version and the next one, the fixed marks
// of a proposal and the reason naming the incident, its alert and host, the evidence key summary
// and the plan.
base::Json proposalBody(std::string_view keySummary, const Incident& incident, const Plan& plan);

// The version after `version`: three decimal parts give the patch number plus one (1.4.9 gives
// 1.4.10, leading zeros dropped); anything else gets "-ai.1" appended.
std::string bumpPatch(std::string_view version);

// The plan for an incident, in this order: the plan the incident names, the model's choice (when
// c.LLM is set), then c.SelectPlan or, without one, scorePlans over the alert name and the
// evidence key summary. None when no source finds a plan of the list.
std::optional<Plan> targetPlan(const Client& c, const std::vector<Plan>& plans,
                               const std::vector<EvidenceLine>& local, const Incident& incident);

// What the model is told about the evidence: {"incident": the incident's evidence or null,
// "local": the local lines}.
std::string evidenceText(const Incident& incident, const std::vector<EvidenceLine>& local);

// The lower-cased runs of ASCII letters and digits in text, in order, duplicates kept. Every
// other character separates.
std::vector<std::string> tokenize(std::string_view text);

// The enabled plan whose title and id share the most distinct words with the alert name and the
// evidence text; ties go to the higher VerifiedStreak, then to the id first in byte order. None
// when no enabled plan shares a word.
std::optional<std::string> scorePlans(std::string_view alertName, const std::vector<Plan>& plans,
                                      std::string_view evidence);

}  // namespace vorna::pi
