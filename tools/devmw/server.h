// The development middleware: an in-memory stand-in for the real middleware on loopback.
//
// People run it through `vorna-devmw serve`; tests use `Server` directly: they register agents
// (or let them enroll), enqueue jobs (signed with the agent's secret), offer updates, script
// answers per route, and inspect every request and heartbeat the agent made. All state lives in
// memory and survives a stop/start of the same `Server`, so a test can take the middleware down and
// bring it back on the same port.
//
// Documents it keeps and hands out again (jobs, the kill switch, update offers, and the results,
// capability reports and heartbeats agents send) are `base::Json` read with `parseOrderedJson`:
// they are served and shown with their keys in the order they came, so `vorna-devmw results` shows
// the order an agent wrote. Bodies it only reads are decoded with sorted keys.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace vorna::devmw {

// Orders header names without regard to letter case, as HTTP compares them.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// One request as it arrived. Paths are the raw request target (not percent-decoded).
struct RecordedRequest {
  std::string method;
  std::string path;                                        // with the query
  std::string target_path;                                 // without the query
  std::map<std::string, std::string, HeaderLess> headers;  // repeated headers joined by ", "
  std::string body;

  // The header's value, or empty when absent.
  std::string header(std::string_view name) const;
};

// A scripted reply that replaces a route's normal behaviour.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Held this long before it is sent; stop() cuts the wait short.
  std::chrono::milliseconds delay{0};
};

// A certificate chain and its key, as PEM files: a server started with them speaks HTTPS.
struct TlsFiles {
  std::string certFile{};
  std::string keyFile{};
};

struct AgentCreds {
  std::string id, token, secret, hostname;
  std::string identity;  // empty for a plain agent
};

// The most of a text from a request or a reply that a message shows.
inline constexpr std::size_t kMaxShown = 200;

// A text from outside as the middleware's messages show it: quoted (base::quote) and cut to
// kMaxShown bytes (base::excerpt).
std::string shown(std::string_view text);

// Thread-safe: every method may be called from any thread while requests are served.
class Server {
 public:
  Server();
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (0 picks a free port) and serves on threads of its own, over HTTPS when tls
  // names a certificate and key. An error when the address cannot be bound, the certificate or
  // key cannot be loaded, or the server already runs. May be called again after stop().
  base::MaybeError start(const std::string& host = "127.0.0.1", int port = 0,
                         const TlsFiles& tls = {});
  // Wakes pending long polls and delayed answers, then closes the listener and waits for the
  // request threads. Idempotent. Idle keep-alive connections end within about a second.
  void stop();

  // The bound port (the last one after stop()), and "http://<host>:<port>" ("https://" when
  // serving TLS).
  int port() const;
  std::string baseUrl() const;

  // Registers an agent. Empty fields of `fixed` are generated (the id, a random token and
  // secret); an agent with the same id is replaced, its queue, heartbeats and place in the
  // agent list kept.
  AgentCreds addAgent(const std::string& hostname, AgentCreds fixed = {});
  // The registered agents, in registration order (what GET /agents lists).
  std::vector<AgentCreds> agents() const;
  // When non-empty, POST /agent/enroll is refused with 401 unless its "X-Vorna-Enroll-Token"
  // header equals it. Empty (the start value) lets every enrollment in.
  void setEnrollToken(std::string token);

  // Queues a job for an agent and returns its execution id ("" when the agent is unknown:
  // nothing is queued). `job` holds the job record's fields. An absent "executionId" is
  // generated. When `sign` is set, the job has no "signature" and it names a plan or commit
  // ("planId", "planVersion" or "repositoryCommit"), "issuedAt" is set to now (ms) when absent
  // and the signature is computed with the agent's secret; plain jobs stay unsigned so they
  // run as plain jobs. A job with a "planVersion" and no "lease" gets {"owner": executionId}.
  // A signed job also goes out in an envelope (unless setEnvelopes(false)): "envelope" holds
  // "job", the job document as text, and "signature", the HMAC over that text
  // (verify::SignEnvelope). The document of a repository job names its archive by
  // "archiveSha256", taken from the archive held for the plan at this moment; without one (no
  // archive yet) the job goes out with the field signature only.
  std::string enqueueJob(const std::string& agentId, base::Json job, bool sign = true);
  // Whether signed jobs also carry the envelope; on at the start. Off, a middleware that knows
  // only the field signature is what the agent sees.
  void setEnvelopes(bool on);

  // The next `times` requests (every one while `times` is negative) whose method equals
  // `method` (any method when empty) and whose path without query fully matches `pathRegex`
  // get `answer` instead of the normal behaviour. Scripts are tried in the order given. The
  // pattern is ECMAScript; an invalid one throws std::regex_error (a mistake in the caller).
  void script(const std::string& method, const std::string& pathRegex, Answer answer,
              int times = 1);
  void clearScripts();

  // Every request so far, in arrival order; a request is recorded before it is answered.
  std::vector<RecordedRequest> requests() const;
  // Those whose method and path match as for script().
  std::vector<RecordedRequest> requestsMatching(const std::string& method,
                                                const std::string& pathRegex) const;
  // Waits until pred(requests()) holds or the timeout passes; returns whether it held. pred is
  // called under the server's lock: it must only look at its argument.
  bool waitForRequests(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                       std::chrono::milliseconds timeout);

  // Result documents received, in arrival order (duplicates kept).
  std::vector<base::Json> results() const;
  std::vector<std::string> logLines(const std::string& agentId) const;
  std::vector<base::Json> capabilityReports(const std::string& agentId) const;

  // Marks an execution cancelled; the status endpoint reports "cancelled" from then on (a
  // queued job stays queued, so an agent can receive an already cancelled job).
  void cancelExecution(const std::string& executionId);
  // "enqueued", "running", "cancelled", the result's "status", or for a result without one
  // "succeeded" / "failed" from its steps' exit codes; "" when unknown.
  std::string executionStatus(const std::string& executionId) const;
  // How many jobs went back to their queue because the poll that took them never got its answer.
  std::uint64_t requeuedJobs() const;

  // Plan archives, as GET /agent/{id}/{token}/archive/{planId} serves them (gzip-compressed tar).
  // An archive set for a plan wins; otherwise, once plansFrom names a directory, its
  // subdirectory named after the plan is packed afresh for every request (so edits show at
  // once); otherwise 404.
  void setArchive(const std::string& planId, std::string tarGz);
  void servePlansFrom(std::string dir);

  // The snapshot GET /ops/kill answers with.
  void setKill(base::Json snapshot);
  base::Json killSnapshot() const;

  // The "update" member of heartbeat and update-check answers: for one agent, or with an empty
  // agentId for every agent that has no offer of its own. A null offer withdraws it.
  void setUpdateOffer(const std::string& agentId, base::Json offer);
  // The "desiredVersion" member of those answers; empty leaves it out.
  void setDesiredVersion(std::string version);
  // The proposer's side. Incidents, plans and change requests are kept as given, in the order
  // they came; a document with the id of one already kept replaces it in its place.
  //
  // Adds an incident; an absent "id" is generated ("inc-N") and an absent "status" is "open".
  // GET /agent/{id}/{token}/diagnose lists the incidents whose status is "open", and only to
  // agents enrolled under kProposerIdentity (others get 403). Returns the id, or "" when the
  // document is not an object or its id not a text.
  std::string addIncident(base::Json incident);
  std::vector<base::Json> incidents() const;
  // Adds a plan as GET /plans lists it; an absent "id" is generated ("plan-N"). Returns the id, or
  // "" as for addIncident.
  std::string addPlan(base::Json plan);
  std::vector<base::Json> plans() const;
  // Change requests as POST /changes stored them (with the "id" and "status" the middleware
  // gave them), in arrival order; GET /changes lists them.
  std::vector<base::Json> changes() const;
  // Sets a change request's "status" (an operator's decision, such as "rejected"); false when
  // there is no such change request.
  bool setChangeStatus(const std::string& changeId, const std::string& status);
  static constexpr std::string_view kProposerIdentity = "remediation-ai";

  // Heartbeat bodies an agent sent, oldest first (the newest kKeepHeartbeats are kept).
  std::vector<base::Json> heartbeats(const std::string& agentId) const;
  static constexpr std::size_t kKeepHeartbeats = 1000;

 private:
  struct Call;  // one request on its way through a route (routes.h)
  struct Queued {
    std::uint64_t seq;  // enqueue order across all agents
    base::Json job;
  };
  struct Agent {
    AgentCreds creds;
    std::deque<Queued> queue;
    std::vector<std::string> logs;
    std::vector<base::Json> caps;
    std::vector<base::Json> heartbeats;
  };
  struct Execution {
    std::string agentId;  // empty when no agent owns it
    std::string status;
  };
  struct Script {
    std::string method;
    std::regex path;
    Answer answer;
    int remaining;  // negative: unlimited
  };
  using Handler = std::function<Answer(Call&)>;
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" captures a segment
    bool agentAuth = false;             // the path starts /agent/{id}/{token}/
    // Only loopback peers; the handler runs without mu_ held and uses the public methods.
    bool adminOnly = false;
    Handler handler;
  };

  void addAgentRoutes();     // agent_routes.cpp
  void addAdminRoutes();     // admin_routes.cpp
  void addProposerRoutes();  // proposer_routes.cpp
  // The answer to a request; `undelivered` is what to do when it does not reach the client.
  void serve(const httplib::Request& req, int& status, std::string& body, std::string& type,
             std::function<void()>& undelivered);

  // Helpers that expect mu_ held.
  AgentCreds addAgentLocked(const std::string& hostname, AgentCreds fixed);
  base::Json heartbeatAnswerLocked(const std::string& agentId) const;

  // Agent route handlers (agent_routes.cpp).
  Answer pollJob(Call& c);
  Answer postResult(Call& c);
  Answer enroll(Call& c);
  Answer pendingExecutions(Call& c);
  Answer heartbeat(Call& c);
  Answer archive(Call& c);

  // Proposer route handlers and helpers (proposer_routes.cpp); mu_ held.
  Answer diagnose(Call& c);
  Answer postChange(Call& c);
  std::optional<std::string> archiveLocked(const std::string& planId) const;
  void envelopeLocked(base::Json& job, const std::string& secret);
  static std::string keepLocked(std::vector<base::Json>& list, base::Json doc,
                                const std::string& generatedId);

  std::vector<Route> routes_;  // fixed after construction

  mutable std::mutex mu_;
  std::condition_variable changed_;                    // any request, job, or stop
  bool stopping_ = false;                              // guarded by mu_
  std::string host_;                                   // guarded by mu_
  int port_ = 0;                                       // guarded by mu_
  bool tls_ = false;                                   // guarded by mu_
  std::uint64_t nextExec_ = 0;                         // guarded by mu_
  std::uint64_t nextAgent_ = 0;                        // guarded by mu_
  std::uint64_t nextQueued_ = 0;                       // guarded by mu_
  std::uint64_t requeued_ = 0;                         // guarded by mu_
  std::string execTag_;                                // fixed; keeps ids apart across runs
  std::map<std::string, Agent> agents_;                // guarded by mu_
  std::vector<std::string> agentOrder_;                // guarded by mu_; ids in registration order
  std::map<std::string, Execution> executions_;        // guarded by mu_
  std::vector<Script> scripts_;                        // guarded by mu_
  std::vector<RecordedRequest> requests_;              // guarded by mu_
  std::vector<base::Json> results_;                    // guarded by mu_
  base::Json kill_;                                    // guarded by mu_
  std::string enrollToken_;                            // guarded by mu_
  std::string desiredVersion_;                         // guarded by mu_
  std::map<std::string, base::Json> offers_;           // guarded by mu_; "" offers to every agent
  std::map<std::string, std::string> archives_;        // guarded by mu_; by plan id
  std::map<std::string, std::string> signedArchives_;  // guarded by mu_; by SHA-256 (hex)
  bool envelopes_ = true;                              // guarded by mu_
  std::string plansDir_;                               // guarded by mu_
  std::vector<base::Json> incidents_;                  // guarded by mu_
  std::vector<base::Json> plans_;                      // guarded by mu_
  std::vector<base::Json> changes_;                    // guarded by mu_
  std::uint64_t nextIncident_ = 0;                     // guarded by mu_
  std::uint64_t nextPlan_ = 0;                         // guarded by mu_
  std::uint64_t nextChange_ = 0;                       // guarded by mu_

  std::mutex lifeMu_;  // serialises start() and stop(); guards the two below
  std::unique_ptr<httplib::Server> http_;
  std::jthread listener_;
};

}  // namespace vorna::devmw
