// The agent client: the one object the job machinery shares. Holds the middleware address and
// credentials, the agent's state as the heartbeat reports it, the replay set, and the buffer of
// log lines relayed to the middleware.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sleeper.h"
#include "cap/cap.h"
#include "config/config.h"
#include "net/http.h"
#include "verify/verify.h"

namespace vorna::agent {

// The format string of Client::logf, checked against its arguments when compiled. Defined in
// session/logf.h, which the sources that format log lines include: the formatting library stays out
// of the many sources that only hold a client.
template <class... Args>
struct LogFormat;

inline constexpr std::size_t kMaxLogLines = 200;
// The most execution ids of fresh jobs the replay set holds: ids are kept until their job is
// stale, up to 15 minutes for a job issued 5 minutes ahead, so this many signed jobs may start in
// any 10 minutes (with the middleware's clock right) before more are refused as "replay set
// full".
inline constexpr int kReplayLimit = 10000;
// The longest log line kept or written; a longer one is cut with a note of what was left out.
inline constexpr std::size_t kMaxLogLine = 4096;
// The most keys Client::firstNotice remembers.
inline constexpr std::size_t kMaxNoted = 1024;

// The buffered log lines the relay sends: the newest kMaxLogLines, oldest first. Its own lock, so
// that a line logged on any thread waits only for other lines, never for the client's lock.
class LogBuffer {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;

  // What one relay sends: a copy of the lines and how many were removed from the front before
  // them, so that sent() drops only those, whatever was added or dropped meanwhile.
  struct Batch {
    std::vector<std::string> lines;
    std::uint64_t first = 0;
  };
  Batch batch() const;
  void sent(const Batch& b);

 private:
  void dropOldest(std::size_t n);  // caller holds mu
  mutable std::mutex mu;
  std::vector<std::string> buf;  // guarded by mu
  std::uint64_t dropped = 0;     // guarded by mu; lines ever removed from the front
};

// The replay set, created on first use; lives as long as its holder. With a state directory it
// is the directory's replay file (replayPath, under the lock replayLockPath), which every agent on
// that directory shares and each check reads and writes; without one, in memory.
class LazyReplaySet {
 public:
  verify::ReplaySet& get(const std::string& stateDir);

 private:
  std::mutex mu;
  std::unique_ptr<verify::ReplaySet> set;  // guarded by mu
};

// A result that could be neither delivered nor written to the outbox (a full or unwritable state
// directory).
struct HeldResult {
  std::string executionId;
  std::string body;
};

// The outbox's part in memory. Only the job cycle's thread uses it, so it has no lock.
struct OutboxMemory {
  // Held results, oldest first, until the outbox drain saves or sends them.
  std::vector<HeldResult> held;
  // Executions whose claim (ExecutionClaim) this process holds.
  std::set<std::string, std::less<>> claimed;
};

class Client {
 public:
  Client();

  // Fixed before the run loop starts.
  std::string ServerURL;
  std::string Hostname;
  std::string Token;
  std::string AgentID;
  std::string Secret;
  std::string EnrollToken;
  std::string CapsPath;
  bool Once = false;
  std::string StateDir;
  bool RequireSignature = false;  // refuse every job without a valid signature

  // Collaborators; replaced by tests.
  std::shared_ptr<net::Client> http;       // the process's shared middleware client
  std::shared_ptr<base::Sleeper> sleeper;  // waits of retries and back-off
  // Waits between a running job's cancellation questions, on the watch's own thread.
  std::shared_ptr<base::Sleeper> watchSleeper;
  std::ostream* errOut;  // where log lines are written (standard error)

  // "idle" while no job runs, otherwise "running:" and the execution id.
  std::string State() const;
  void setState(std::string s);

  // The replay set of the state directory (or in memory without one), created on first call.
  verify::ReplaySet& replaySet();

  // The last self-update failure text, sent with every heartbeat until replaced.
  std::string peekUpdateError() const;
  void setUpdateError(std::string e);

  // Whether key is new to this client: true the first time it is asked about, false after, so a
  // condition that repeats (an update offer, an outbox file that is not the agent's own) is
  // logged once per process. Remembers up to kMaxNoted keys, then starts afresh. Thread-safe.
  bool firstNotice(std::string key);

  // text with the token and the secret replaced by "[REDACTED]" and the password of every URL
  // in it by "***": what every line the agent prints or relays goes through.
  std::string mask(std::string_view text) const;

  // Writes one line to errOut, masked, without buffering it for the relay (the heartbeat's and
  // the update command's own lines).
  void writeErrLine(std::string_view line);

  // Formats one log line, masks it, cuts it to kMaxLogLine bytes,
  // writes it to errOut and buffers it for the relay (at most the newest 200 lines).
  // Defined in session/logf.h.
  template <class... Args>
  void logf(std::type_identity_t<LogFormat<Args...>> format, Args&&... args);
  void logLine(std::string message);

  // A copy of the buffered lines, oldest first.
  std::vector<std::string> Logs() const;

  // The URL of an agent route: the server, "/agent/", the id, the token, then path.
  std::string agentURL(std::string_view path) const;

  // Relays the buffered lines; silent on failure (the lines stay for the next relay).
  void postLogs(const base::Context& ctx);

  // Takes a capability snapshot of the host; cap::Discover unless a test replaces it.
  std::function<cap::Capabilities()> discover;

  // Held results and held claims.
  OutboxMemory outbox;

 private:
  mutable std::mutex mu;
  std::string state;                        // guarded by mu
  LazyReplaySet seen;                       // its own lock
  std::string updateErr;                    // guarded by mu
  std::set<std::string> noticed;            // guarded by mu
  LogBuffer logs;                           // its own lock
  void writeMasked(std::string_view line);  // line already masked
  std::mutex outMu;                         // serialises writes to errOut
};

// The replay file in a state directory, and the lock over its read-modify-write.
std::string replayPath(const std::string& stateDir);
std::string replayLockPath(const std::string& stateDir);

// How a client is used: once for a single cycle (-once, and the one-shot commands), whose poll
// does not wait for a job.
struct ClientMode {
  bool once = false;
};

// A new client from the effective settings; creates the state directory (errors ignored here:
// they show when the outbox is used).
std::unique_ptr<Client> clientFrom(const ClientMode& mode, const config::File& f);

}  // namespace vorna::agent
