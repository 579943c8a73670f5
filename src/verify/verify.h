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

// How far in the future a job's issue time may lie: room for the middleware's clock running ahead
// of this host's.
inline constexpr std::int64_t kMaxClockSkewMs = 5 * 60 * 1000;

// The execution ids already accepted, bounded to the most recent `limit`, each with the issue time
// of its job. Thread-safe.
//
// The set can be kept in a file (load, save) so that a restart does not forget it. Only ids whose
// jobs are still fresh are worth keeping: a replay of an older job is refused as stale anyway.
class ReplaySet {
 public:
  // A limit below 1 is raised to 1.
  explicit ReplaySet(int limit);

  ReplaySet(const ReplaySet&) = delete;
  ReplaySet& operator=(const ReplaySet&) = delete;

  // True when id was already recorded (a replay; its place in the order is kept). Otherwise
  // records it with the job's issue time (milliseconds since the epoch), forgetting the oldest id
  // when full, and returns false. An empty id is never recorded and returns false.
  bool Add(const std::string& id, std::int64_t issuedAtMs = 0);

  // Replaces the set with the ids in the file at path whose jobs are still fresh at `now` (the
  // newest `limit` of them). A missing file gives an empty set and no error. A file that is too
  // long or cannot be read as a replay file gives an empty set and an error; nothing is thrown.
  base::MaybeError load(std::string_view path, std::chrono::system_clock::time_point now);
  // load over the bytes of a replay file; path only names it in the error.
  base::MaybeError read(std::string_view bytes, std::string_view path,
                        std::chrono::system_clock::time_point now);

  // Writes the ids whose jobs are still fresh at `now` to path, whole or not at all (owner-only,
  // atomically), creating its directory when missing; the stale ones are forgotten here too. Saves
  // from several threads are serialised, and the last one writes the newest state.
  base::MaybeError save(std::string_view path, std::chrono::system_clock::time_point now);
  // The bytes save writes: the ids whose jobs are still fresh at `now` (the stale ones are
  // forgotten), newest first until the file's bound, in order.
  std::string encode(std::chrono::system_clock::time_point now);

 private:
  struct Entry {
    std::string id;
    std::int64_t issuedAtMs = 0;
  };
  std::mutex mu;                         // guards order and seen
  std::deque<Entry> order;               // accepted ids, oldest first
  std::unordered_set<std::string> seen;  // the same ids, for lookup
  const std::size_t limit;               // most ids kept, at least 1
  std::mutex saveMu;                     // serialises save(); never taken while mu is held
  void dropStale(std::int64_t nowMs);    // caller holds mu
  static std::int64_t forgetBefore(const std::deque<Entry>& entries, std::int64_t nowMs);
};

// The job signature: HMAC-SHA-256 keyed with the secret's bytes over
// "planId|planVersion|repositoryCommit|executionId|issuedAt", as 64 lower-case hex digits.
std::string Sign(std::string_view planId, std::string_view planVersion,
                 std::string_view repositoryCommit, std::string_view executionId,
                 std::int64_t issuedAt, std::string_view secret);

// The signed job envelope: HMAC-SHA-256 keyed like Sign over the exact bytes of the job document
// the envelope carries, as 64 lower-case hex digits. Unlike Sign it covers everything the document
// says: what runs and where, not only the plan's identity.
std::string SignEnvelope(std::string_view document, std::string_view secret);

// Whether signature is the envelope signature of document: "signature required" when empty,
// "bad signature" when it does not match (compared in constant time).
base::MaybeError checkEnvelopeSignature(std::string_view secret, std::string_view document,
                                        std::string_view signature);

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

// Runs every check of a job in a fixed order and returns the first failure: no "|" in a signed
// text field (the signed message could not tell where such a field ends), commit, plan identity,
// plan status, signature, then (with an execution id) freshness, which refuses jobs issued too
// long ago and jobs issued more than kMaxClockSkewMs ahead, and replay. The id is recorded in
// `replay` (may be null) only when every other check passed. Reads the wall clock.
base::MaybeError Check(std::string_view secret, ReplaySet* replay, const SignedJob& job);

// Check at the instant `now`, so the freshness window can be exercised without waiting.
base::MaybeError checkAt(std::string_view secret, ReplaySet* replay, const SignedJob& job,
                         std::chrono::system_clock::time_point now);

// The fields of an enveloped job that are checked once its signature holds. The views must
// outlive the call.
struct EnvelopeJob {
  std::string_view planId{};
  std::string_view planVersion{};
  std::string_view repositoryCommit{};
  std::string_view planStatus{};
  std::string_view executionId{};
  std::int64_t issuedAt = 0;
  bool repository = false;           // a repository job: its archive must be named by digest
  std::string_view archiveSha256{};  // 64 lower-case hex digits
};

// The checks of an enveloped job whose signature was verified, first failure returned: commit,
// plan identity, plan status as Check does them; then an execution id is required, a repository
// job must name its archive's SHA-256 ("archiveSha256 required for a repository job",
// "archiveSha256 must be 64 lower-case hex digits"), then freshness and replay as in Check. Reads
// the wall clock.
base::MaybeError CheckEnvelopeJob(ReplaySet* replay, const EnvelopeJob& job);

// CheckEnvelopeJob at the instant `now`.
base::MaybeError checkEnvelopeJobAt(ReplaySet* replay, const EnvelopeJob& job,
                                    std::chrono::system_clock::time_point now);

// Whether text is a SHA-256 as jobs write it: 64 lower-case hex digits.
bool isSha256Hex(std::string_view text);

}  // namespace vorna::verify
