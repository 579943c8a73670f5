// Job verification: the middleware's signature over a job, its freshness, the plan's approval, a
// fixed commit, and a memory of the execution ids already run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace vorna::verify {

// The execution ids already accepted, bounded to the most recent `limit`. Thread-safe.
class ReplaySet {
 public:
  // A limit below 1 is raised to 1.
  explicit ReplaySet(int limit);

  ReplaySet(const ReplaySet&) = delete;
  ReplaySet& operator=(const ReplaySet&) = delete;

  // True when id was already recorded (a replay; its place in the order is kept). Otherwise
  // records it, forgetting the oldest id when full, and returns false. An empty id is never
  // recorded and returns false.
  bool Add(const std::string& id);

 private:
  std::mutex mu;                         // guards order and seen
  std::deque<std::string> order;         // accepted ids, oldest first
  std::unordered_set<std::string> seen;  // the same ids, for lookup
  const std::size_t limit;               // most ids kept, at least 1
};

// The job signature: HMAC-SHA-256 keyed with the secret's bytes over
// "planId|planVersion|repositoryCommit|executionId|issuedAt", as 64 lower-case hex digits.
std::string Sign(std::string_view planId, std::string_view planVersion,
                 std::string_view repositoryCommit, std::string_view executionId,
                 std::int64_t issuedAt, std::string_view secret);

// Refuses an empty commit and the floating names latest, main and current (any case, surrounding
// white space ignored). Branch names and tags otherwise pass.
base::MaybeError ConcreteCommit(std::string_view commit);

// The fields of a job that Check reads: what the signature covers, the signature itself and the
// plan's approval status. The views must outlive the call.
struct SignedJob {
  std::string_view planId{};
  std::string_view planVersion{};
  std::string_view repositoryCommit{};
  std::string_view signature{};
  std::string_view planStatus{};
  std::string_view executionId{};
  std::int64_t issuedAt = 0;
};

// Runs every check of a job in a fixed order and returns the first failure: commit, plan
// identity, plan status, signature, then (with an execution id) freshness and replay. The id is
// recorded in `replay` (may be null) only when every other check passed. Reads the wall clock.
base::MaybeError Check(std::string_view secret, ReplaySet* replay, const SignedJob& job);

// Check at the instant `now`, so the freshness window can be exercised without waiting.
base::MaybeError checkAt(std::string_view secret, ReplaySet* replay, const SignedJob& job,
                         std::chrono::system_clock::time_point now);

}  // namespace vorna::verify
