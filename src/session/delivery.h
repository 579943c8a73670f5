// Result delivery: the start signal, quick retries of a result, and the durable outbox that the
// job cycle drains at the start of every cycle.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/fs.h"
#include "session/client.h"

namespace vorna::agent {

inline constexpr int kResultAttempts = 4;
inline constexpr std::size_t kDrainBatch = 50;
// Outbox files above this size are not read: far beyond any result of a job whose output is
// kept to a few KiB per step.
inline constexpr std::size_t kMaxOutboxFile = 64 << 20;
// While this many results wait in memory for the outbox, the cycle takes no new job.
inline constexpr std::size_t kMaxHeldResults = 16;

// Tells the middleware the job starts; failures are only logged.
void postStart(Client& c, const base::Context& ctx, const std::string& executionId);

// Delivers a result. Its encoding is written to the outbox first, so that a kill at any moment
// leaves it on disk; then up to four attempts with waits of 1, 2 and 4 s. A 2xx or 4xx reply
// removes the file; after the last failure it stays for a later drain. None when delivered or
// queued; the error "result: %d" when rejected with a 4xx; the delivery error when the result
// could be neither delivered nor queued, in which case it is held in memory (Client::outbox) for
// the drain. `onSettled` is called once the result no longer depends on this process: it is on
// disk, delivered, or rejected for good.
base::MaybeError postResult(Client& c, const base::Context& ctx, const base::Json& doc,
                            const std::string& executionId,
                            const std::function<void()>& onSettled = {});

// Keeps an undeliverable result (its encoding) in the outbox. None when queued, otherwise
// deliveryErr (and the write's error logged).
base::MaybeError queueOutbox(Client& c, const std::string& body, const std::string& executionId,
                             const base::Error& deliveryErr);

// The outbox file of an execution, or empty without a state directory or when the id cannot
// name a file.
std::string outboxPath(const Client& c, const std::string& executionId);

// Results held in memory first: each is written to the outbox when it can be, and sent from
// memory while it cannot (its running record goes once it is saved or settled). Then sends what
// waits in the outbox, at most 50 files per call, in name order.
void drainOutbox(Client& c, const base::Context& ctx);

// One outbox file: deleted on a 2xx or 4xx reply, kept otherwise.
base::MaybeError postOutboxFile(Client& c, const base::Context& ctx, const std::string& path);

// Why an execution id cannot name a file here, or none: it must be one plain path component, and
// "<id>.json" a name this system holds safely (platform::nameProblem).
std::optional<std::string> executionIdProblem(std::string_view id);

// Whether an execution id can name a file: executionIdProblem finds nothing.
bool usableExecutionId(std::string_view id);

// An agent's claim on one execution, so that agents sharing a state directory never act on each
// other's work: while it is held, no other agent sends its result from the outbox, reports its
// running record as interrupted or ends its processes. It is a lock on "<id>.lock" beside the
// running records, which the system drops when the holder dies, however it dies.
class ExecutionClaim {
 public:
  // Takes the claim unless this process holds it already (then this one only borrows it).
  // Without a state directory, or for an id that cannot name a file, there is nothing to share
  // and the claim counts as held.
  ExecutionClaim(Client& c, const std::string& executionId);
  ExecutionClaim(const ExecutionClaim&) = delete;
  ExecutionClaim& operator=(const ExecutionClaim&) = delete;
  ~ExecutionClaim();

  // Whether this process may go on: false only when another live process holds the claim. A
  // lock file that cannot be opened (logged) is one no other agent can hold either.
  bool held() const { return held_; }

 private:
  Client& c_;
  std::string id_;
  std::optional<platform::FileLock> lock_;
  bool held_ = false;
};

// The lock file of an execution's claim.
std::string claimPath(const std::string& stateDir, const std::string& executionId);

// The outbox directory of a state directory.
std::string outboxDir(const std::string& stateDir);

// The directory of running-job records in a state directory, and the record of one execution.
std::string runningDir(const std::string& stateDir);
std::string runningPath(const std::string& stateDir, const std::string& executionId);

}  // namespace vorna::agent
