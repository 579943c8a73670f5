// Job verification: the middleware's signature over a job, its freshness, the plan's approval, a
// fixed commit, and a memory of the execution ids already run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"

namespace vorna::verify {

// How far in the future a job's issue time may lie: room for the middleware's clock running ahead
// of this host's.
inline constexpr std::int64_t kMaxClockSkewMs = 5 * 60 * 1000;

// Jobs issued longer ago than this are refused as stale.
inline constexpr std::int64_t kMaxAgeMs = 10 * 60 * 1000;

// The longest replay file read or written.
inline constexpr std::size_t kMaxReplayFile = 4 << 20;

// How long a replay set kept in a file waits for another agent's read-modify-write of it.
inline constexpr std::chrono::seconds kReplayLockWait{10};

// The execution ids already accepted, each with the issue time of its job. An id is forgotten
// only once its job is stale, when a replay of it would be refused as stale anyway; while the set
// holds `limit` ids (or a file's worth) of fresh jobs, new ones are refused rather than an id
// forgotten. Thread-safe.
//
// In memory, or kept in a file that every set on that file shares, across threads and processes:
// each admit reads the file under its lock, checks and adds the id, and writes the file back
// before the lock goes, so every agent on a state directory knows every id any of them accepted.
class ReplaySet {
 public:
  // A set in memory. A limit below 1 is raised to 1.
  explicit ReplaySet(int limit);
  // A set kept in the file at path (owner-only, written atomically and durably), serialised by
  // the lock file at lockPath; their directory is made when missing.
  ReplaySet(int limit, std::string path, std::string lockPath);

  ReplaySet(const ReplaySet&) = delete;
  ReplaySet& operator=(const ReplaySet&) = delete;

  // Records id, the execution id of a job issued at issuedAtMs (milliseconds since the epoch)
  // that passed every other check at `now`, or says why not:
  //  - "replayed executionId" when it is recorded already (a replay);
  //  - "replay set full: …" while the set holds `limit` ids, or kMaxReplayFile bytes of them, of
  //    jobs still fresh;
  //  - for a set in a file, "replay set: …" when the file cannot be locked (waiting at most
  //    kReplayLockWait, or until ctx ends), read or written, and for a job issued before a damaged
  //    file was found: it could have been one the file held. A damaged file (one that does not
  //    read as a replay file) is replaced by one that refuses, until they are stale, the jobs
  //    issued up to kMaxClockSkewMs after it was found, the latest it could have held.
  // An empty id is never recorded and passes.
  base::MaybeError admit(const base::Context& ctx, std::string_view id, std::int64_t issuedAtMs,
                         std::chrono::system_clock::time_point now);

  // Replaces the contents of a set in memory with those of a replay file's bytes, forgetting the
  // ids of jobs stale at `now`; path only names it in the error. Bytes that do not read as a
  // replay file give an empty set and an error; nothing is thrown.
  base::MaybeError read(std::string_view bytes, std::string_view path,
                        std::chrono::system_clock::time_point now);
  // The replay file of a set in memory: the ids of jobs still fresh at `now`, oldest first (the
  // stale ones are forgotten here too). Never longer than kMaxReplayFile.
  std::string encode(std::chrono::system_clock::time_point now);

 private:
  struct Entry {
    std::string id;
    std::int64_t issuedAtMs = 0;
    std::size_t size = 0;  // bytes of its entry in the file
  };
  std::mutex mu;                            // guards the four fields below
  std::deque<Entry> order;                  // accepted ids, oldest first
  std::unordered_set<std::string> seen;     // the same ids, for lookup
  std::size_t bytes = 0;                    // the file's length with the entries of order
  std::optional<std::int64_t> damagedAtMs;  // when a damaged file was found and replaced
  const std::size_t limit;                  // most ids kept, at least 1
  const std::string path;                   // the file, or empty in memory
  const std::string lockPath;
  base::MaybeError admitHere(std::string_view id, std::int64_t issuedAtMs, std::int64_t nowMs);
  base::MaybeError admitInFile(const base::Context& ctx, std::string_view id,
                               std::int64_t issuedAtMs, std::chrono::system_clock::time_point now);
  void clear();  // caller holds mu
  // Forgets what is stale at nowMs; arriving is the issue time of a job being admitted. The
  // caller holds mu.
  void dropStale(std::int64_t nowMs, std::optional<std::int64_t> arriving = std::nullopt);
  static std::int64_t forgetBefore(const std::deque<Entry>& entries, std::int64_t nowMs,
                                   std::optional<std::int64_t> arriving = std::nullopt);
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
// long ago and jobs issued more than kMaxClockSkewMs ahead, and replay (ReplaySet::admit, whose
// wait for its file ctx bounds). The id is recorded in `replay` (may be null) only when every
// other check passed. Reads the wall clock.
base::MaybeError Check(const base::Context& ctx, std::string_view secret, ReplaySet* replay,
                       const SignedJob& job);

// Check at the instant `now`, so the freshness window can be exercised without waiting.
base::MaybeError checkAt(const base::Context& ctx, std::string_view secret, ReplaySet* replay,
                         const SignedJob& job, std::chrono::system_clock::time_point now);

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
base::MaybeError CheckEnvelopeJob(const base::Context& ctx, ReplaySet* replay,
                                  const EnvelopeJob& job);

// CheckEnvelopeJob at the instant `now`.
base::MaybeError checkEnvelopeJobAt(const base::Context& ctx, ReplaySet* replay,
                                    const EnvelopeJob& job,
                                    std::chrono::system_clock::time_point now);

// Whether text is a SHA-256 as jobs write it: 64 lower-case hex digits.
bool isSha256Hex(std::string_view text);

}  // namespace vorna::verify
