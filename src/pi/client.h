// The proposer's client: its identity at the middleware, the records it reads there and its
// requests. The proposer reads incidents, plans and change requests and posts proposals; it never
// runs a job.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "pi/evidence.h"

namespace vorna::pi {

// The identity the proposer enrolls under and signs its proposals with.
inline constexpr std::string_view kIdentity = "remediation-ai";

// Every middleware request of the proposer has this limit.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The most of a list answer (incidents, plans, change requests) read; a longer one is an error.
inline constexpr std::size_t kMaxListAnswer = 8 << 20;
// The most rows and the most JSON objects and arrays a list answer may hold: past these the
// decoded records would take far more memory than the answer's bytes.
inline constexpr std::size_t kMaxListRows = 100000;
inline constexpr std::size_t kMaxListContainers = 400000;
// The most of an answer's body an error quotes.
inline constexpr std::size_t kMaxQuotedBody = 512;

struct Plan {
  std::string ID{};
  std::string Title{};
  std::vector<std::string> Steps{};
  bool Enabled = false;
  std::string Version{};
  std::int64_t VerifiedStreak = 0;
};

struct Incident {
  std::string ID{};
  std::string AlertName{};
  std::string Host{};
  std::string Source{};
  std::string Status{};
  std::vector<std::string> ExecutionIDs{};
  std::string PlanID{};
  std::optional<base::JsonMap> Evidence{};  // absent or null: none; otherwise an object
};

struct ChangeRequest {
  std::string ID{};
  std::string PlanID{};
  std::string Author{};
  std::string Reason{};
  std::string Status{};
};

// The model's pick: a plan id and the model's reason for it.
struct LLMChoice {
  std::string PlanID{};
  std::string Reason{};
};

using EvidenceSource = std::function<std::vector<EvidenceLine>()>;
// (alert name, plans) to a plan id, or none.
using PlanSelector =
    std::function<std::optional<std::string>(const std::string&, const std::vector<Plan>&)>;
// (alert name, evidence JSON text, plans) to the model's choice, or none.
using LLMChooser = std::function<std::optional<LLMChoice>(const std::string&, const std::string&,
                                                          const std::vector<Plan>&)>;

// Built once from the effective settings; the cycle and the heartbeat only read it, so both may
// use it at once from different threads once it is built.
struct Client {
  std::string ServerURL{};  // used as configured: a trailing "/" stays
  std::string Hostname{};
  std::string AgentID{};
  std::string Token{};
  std::string Secret{};       // kept, never used by the proposer
  std::string EnrollToken{};  // sent by Enroll when not empty
  // Client for every middleware request; when null each request gets a fresh client with a 30 s
  // overall limit.
  std::shared_ptr<net::Client> HTTP{};
  EvidenceSource Gather{};    // when empty, GatherEvidence
  PlanSelector SelectPlan{};  // a custom chooser in place of the keyword scoring
  LLMChooser LLM{};           // the model chooser (llmChooser), when one is configured
};

// The HTTP client a request of c goes through.
std::shared_ptr<net::Client> httpOf(const Client& c);

// POST /agent/enroll as kIdentity, with the X-Vorna-Enroll-Token header when c has an enroll
// token. On 201 the answer's agentId, token and secret replace the client's (an answer without a
// secret leaves none); an answer without agentId or token is an error, and any other status is
// "enroll: <status> <body excerpt>".
base::MaybeError Enroll(Client& c, const base::Context& ctx);

// GET of path (appended to the server URL) into a list of records. A status other than 200 is
// "GET <path>: <status> <body excerpt>"; an answer that is not a JSON array (null reads as none)
// of objects with the expected member types is a decoding error, and one beyond the limits above
// is refused before it is decoded.
base::MaybeError getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                         std::vector<Incident>& out);
base::MaybeError getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                         std::vector<Plan>& out);
base::MaybeError getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                         std::vector<ChangeRequest>& out);

// The records of a list answer's body, as getJSON decodes them; out is left as it was on error.
base::MaybeError decodeList(std::string_view body, std::vector<Incident>& out);
base::MaybeError decodeList(std::string_view body, std::vector<Plan>& out);
base::MaybeError decodeList(std::string_view body, std::vector<ChangeRequest>& out);

// The incidents that await a diagnosis (GET /agent/<id>/<token>/diagnose). A 401 error is also
// the deleted enrollment for `is`.
base::Result<std::vector<Incident>> Diagnose(const Client& c, const base::Context& ctx);

// POST /changes of a proposal; only 201 is success, anything else "POST /changes: <status> <body
// excerpt>".
base::MaybeError PostChange(const Client& c, const base::Context& ctx, const base::Json& body);

// One beat: {"status", "hostname", "version"} to the agent's heartbeat route. "not enrolled"
// without id or token (no request); any status but 200 is "heartbeat: <status>" (for 401 also
// the deleted enrollment for `is`, though nothing stops on it).
base::MaybeError Heartbeat(const Client& c, const base::Context& ctx, std::string_view status);

}  // namespace vorna::pi
