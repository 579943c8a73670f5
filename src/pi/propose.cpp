#include "pi/propose.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/utf8.h"
#include "pi/cycle.h"

namespace vorna::pi {

namespace {

using base::Json;

const Plan* findPlan(const std::vector<Plan>& plans, std::string_view id) {
  auto it = std::find_if(plans.begin(), plans.end(), [&](const Plan& p) { return p.ID == id; });
  return it == plans.end() ? nullptr : &*it;
}

// A version part: ASCII digits after an optional sign, at least 0. Leading zeros are allowed;
// "-0" is zero. None when the text is not such a number or does not fit.
std::optional<std::int64_t> versionPart(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (negative && n != 0) return std::nullopt;
  return n;
}

}  // namespace

base::Json proposalBody(std::string_view keySummary, const Incident& incident, const Plan& plan) {
  Json body = Json::object();
  body["planId"] = plan.ID;
  body["sourceVersion"] = plan.Version;
  body["targetVersion"] = bumpPatch(plan.Version);
  body["gitCommit"] = "poc-proposal";
  body["author"] = std::string(kIdentity);
  body["filesChanged"] = 0;
  body["testsPassed"] = false;
  body["reason"] = "remediation-ai proposal for incident " + incident.ID + ": alert " +
                   base::quote(incident.AlertName) + " on " + incident.Host +
                   "; evidence keys: " + std::string(keySummary) + "; plan " + plan.ID;
  return body;
}

std::string bumpPatch(std::string_view version) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 3) {
    auto major = versionPart(parts[0]), minor = versionPart(parts[1]),
         patch = versionPart(parts[2]);
    // A patch number with no successor gets the suffix, as text that is not a number does.
    if (major && minor && patch && *patch < std::numeric_limits<std::int64_t>::max()) {
      return std::to_string(*major) + "." + std::to_string(*minor) + "." +
             std::to_string(*patch + 1);
    }
  }
  return std::string(version) + "-ai.1";
}

std::optional<Plan> targetPlan(const Client& c, const std::vector<Plan>& plans,
                               const std::vector<EvidenceLine>& local, const Incident& incident) {
  if (!incident.PlanID.empty()) {
    if (const Plan* p = findPlan(plans, incident.PlanID)) return *p;
  }
  if (c.LLM) {
    if (auto choice = c.LLM(incident.AlertName, evidenceText(incident, local), plans)) {
      if (const Plan* p = findPlan(plans, choice->PlanID)) return *p;
    }
  }
  std::optional<std::string> id;
  if (c.SelectPlan) {
    id = c.SelectPlan(incident.AlertName, plans);
  } else {
    id = scorePlans(incident.AlertName, plans, evidenceKeySummary(incident.Evidence, local));
  }
  if (!id) return std::nullopt;
  if (const Plan* p = findPlan(plans, *id)) return *p;
  return std::nullopt;
}

std::string evidenceText(const Incident& incident, const std::vector<EvidenceLine>& local) {
  Json doc = Json::object();
  doc["incident"] = incident.Evidence ? Json(*incident.Evidence) : Json();
  Json lines = Json::array();
  for (const auto& line : local) lines.push_back(evidenceJson(line));
  doc["local"] = std::move(lines);
  return base::encodeJson(doc);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  while (!text.empty()) {
    const auto d = base::decodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = d.valid ? d.rune : 0;
    // The only characters whose lower case is an ASCII letter besides A to Z: KELVIN SIGN and
    // LATIN CAPITAL LETTER I WITH DOT ABOVE (whose dot, a combining mark, separates).
    if (r == 0x212A) r = 'k';
    if (r == 0x130) r = 'i';
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      word += static_cast<char>(r);
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

std::optional<std::string> scorePlans(std::string_view alertName, const std::vector<Plan>& plans,
                                      std::string_view evidence) {
  std::set<std::string, std::less<>> words;
  for (auto& t : tokenize(alertName)) words.insert(std::move(t));
  for (auto& t : tokenize(evidence)) words.insert(std::move(t));

  std::size_t bestScore = 0;
  std::int64_t bestStreak = 0;
  std::string bestID;
  for (const auto& p : plans) {
    if (!p.Enabled) continue;
    std::set<std::string, std::less<>> seen;
    std::size_t score = 0;
    for (const auto* text : {&p.Title, &p.ID}) {
      for (auto& t : tokenize(*text)) {
        if (words.contains(t) && seen.insert(std::move(t)).second) ++score;
      }
    }
    if (score == 0) continue;
    const bool better =
        score > bestScore || (score == bestScore && p.VerifiedStreak > bestStreak) ||
        (score == bestScore && p.VerifiedStreak == bestStreak && (bestID.empty() || p.ID < bestID));
    if (better) {
      bestScore = score;
      bestStreak = p.VerifiedStreak;
      bestID = p.ID;
    }
  }
  if (bestScore == 0) return std::nullopt;
  return bestID;
}

}  // namespace vorna::pi
