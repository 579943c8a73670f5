#include "pi/cycle.h"

#include "base/format.h"
#include "pi/propose.h"

namespace vorna::pi {

namespace {

bool eligible(const Incident& incident) {
  if (!incident.Evidence) return false;
  auto it = incident.Evidence->find("diagnostics");
  return it != incident.Evidence->end() && it->is_array() && !it->empty();
}

}  // namespace

base::MaybeError Cycle(const Client& c, const base::Context& ctx) {
  auto incidents = Diagnose(c, ctx);
  if (!incidents) return incidents.error();
  std::vector<Plan> plans;
  if (auto err = getJSON(c, ctx, "/plans", plans)) return err;
  std::vector<ChangeRequest> changes;
  if (auto err = getJSON(c, ctx, "/changes", changes)) return err;
  const EvidenceSource gather = c.Gather ? c.Gather : EvidenceSource(GatherEvidence);

  for (const auto& incident : *incidents) {
    if (!eligible(incident)) continue;
    if (alreadyProposed(changes, incident.ID)) continue;
    // Gathered afresh for every incident, so each proposal carries what the host looks like now.
    const auto local = gather();
    auto plan = targetPlan(c, plans, local, incident);
    if (!plan) continue;
    const base::Json body =
        proposalBody(evidenceKeySummary(incident.Evidence, local), incident, *plan);
    if (auto err = PostChange(c, ctx, body)) return err;
    // A later incident with the same id in this answer is not proposed again.
    changes.push_back(ChangeRequest{.Author = std::string(kIdentity),
                                    .Reason = body["reason"].get<std::string>()});
  }
  return std::nullopt;
}

bool alreadyProposed(const std::vector<ChangeRequest>& changes, std::string_view incidentId) {
  for (const auto& cr : changes) {
    if (cr.Author == kIdentity && cr.Status != "rejected" &&
        cr.Reason.find(incidentId) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string evidenceKeySummary(const std::optional<base::JsonMap>& evidence,
                               const std::vector<EvidenceLine>& local) {
  std::vector<std::string> names;
  if (evidence) {
    for (const auto& member : evidence->items()) names.push_back(member.key());
  }
  if (!local.empty()) names.emplace_back("local");
  if (names.empty()) return "(none)";
  return base::formatList(names);
}

}  // namespace vorna::pi
