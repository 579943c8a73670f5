#include "verify/verify.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::verify {

namespace {

// Most entries the lookup table is sized for up front; larger sets grow on demand.
constexpr std::size_t kReserveCap = 1000;

// What a replay file holds besides its entries, at most: the braces, the list's key and the
// time a damaged file was found.
constexpr std::size_t kReplayFileFrame = 64;

// s lower-cased, when every character lower-cases to ASCII; nullopt otherwise. Enough to compare
// with ASCII words under full Unicode lower-casing: besides A-Z only U+0130 (capital I with dot)
// and U+212A (Kelvin sign) have ASCII lower-case forms.
std::optional<std::string> lowerToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = base::decodeRune(s);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    if (!d.valid) return std::nullopt;
    if (r == 0x130) r = U'i';
    if (r == 0x212A) r = U'k';
    if (r >= U'A' && r <= U'Z') r += U'a' - U'A';
    if (r > 0x7F) return std::nullopt;
    out.push_back(static_cast<char>(r));
  }
  return out;
}

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  // Floor, so instants before the epoch count like seconds*1000 + milliseconds-of-second.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whether a job issued at issuedAtMs is too old at nowMs. Compared as issuedAt < now - max rather
// than now - issuedAt > max: the subtraction would overflow for an issuedAt near the lowest
// integer and let an ancient job look fresh.
bool isStale(std::int64_t issuedAtMs, std::int64_t nowMs) {
  return issuedAtMs < nowMs - kMaxAgeMs;
}

std::string hexMac(const base::Result<std::string>& mac) {
  // Only when the provider fails; an empty signature never matches one that was sent.
  return mac ? base::hexLower(*mac) : std::string();
}

// The commit, the plan's identity and its approval: what both signature forms require.
base::MaybeError checkPlan(std::string_view commit, std::string_view planId,
                           std::string_view planVersion, std::string_view planStatus) {
  if (auto err = ConcreteCommit(commit)) return err;
  if (planId.empty() || planVersion.empty()) return base::Error("plan id and version required");
  if (planStatus == "revoked") return base::Error("plan revoked");
  if (!planStatus.empty() && planStatus != "production") {
    return base::Error("plan not production-approved: " + std::string(planStatus));
  }
  return std::nullopt;
}

// Freshness, then replay: last, so that an id is recorded only for a job that passed the rest.
base::MaybeError checkFresh(const base::Context& ctx, ReplaySet* replay,
                            std::string_view executionId, std::int64_t issuedAt,
                            std::chrono::system_clock::time_point now) {
  const std::int64_t nowMs = unixMillis(now);
  if (isStale(issuedAt, nowMs)) return base::Error("stale issuedAt");
  if (issuedAt > nowMs + kMaxClockSkewMs) return base::Error("issuedAt in the future");
  if (replay != nullptr) return replay->admit(ctx, executionId, issuedAt, now);
  return std::nullopt;
}

// An instant as UTC text ("2006-01-02T15:04:05Z"), for the times a refusal names.
std::string utcText(std::int64_t ms) {
  using namespace std::chrono;
  // Years 0 to 9999, so that a time read from a file cannot make the calendar overflow.
  ms = std::clamp<std::int64_t>(ms, -62167219200000, 253402300799999);
  const sys_time<milliseconds> t{milliseconds(ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::string entryText(std::string_view id, std::int64_t issuedAtMs) {
  base::Json e = base::Json::object();
  e["id"] = std::string(id);
  e["issuedAt"] = issuedAtMs;
  return base::encodeJson(e);
}

}  // namespace

ReplaySet::ReplaySet(int limit) : limit(static_cast<std::size_t>(std::max(limit, 1))) {
  seen.reserve(std::min(this->limit, kReserveCap));
}

ReplaySet::ReplaySet(int limit, std::string path, std::string lockPath)
    : limit(static_cast<std::size_t>(std::max(limit, 1))),
      path(std::move(path)),
      lockPath(std::move(lockPath)) {}

base::MaybeError ReplaySet::admit(const base::Context& ctx, std::string_view id,
                                  std::int64_t issuedAtMs,
                                  std::chrono::system_clock::time_point now) {
  if (id.empty()) return std::nullopt;
  if (!path.empty()) return admitInFile(ctx, id, issuedAtMs, now);
  return admitHere(id, issuedAtMs, unixMillis(now));
}

base::MaybeError ReplaySet::admitHere(std::string_view id, std::int64_t issuedAtMs,
                                      std::int64_t nowMs) {
  std::lock_guard lock(mu);
  dropStale(nowMs, issuedAtMs);
  const std::string key(id);
  if (seen.contains(key)) return base::Error("replayed executionId");
  if (damagedAtMs && issuedAtMs <= *damagedAtMs + kMaxClockSkewMs) {
    return base::Error("replay set: refusing a signed job issued up to " +
                       utcText(*damagedAtMs + kMaxClockSkewMs) +
                       ": the damaged replay file replaced at " + utcText(*damagedAtMs) +
                       " could have held it");
  }
  auto full = [&](std::string what) {
    return base::Error("replay set full: " + what +
                       " of jobs within the freshness window; signed jobs are refused until "
                       "the oldest is stale");
  };
  if (order.size() >= limit) return full(std::to_string(order.size()) + " execution ids");
  Entry e{.id = key, .issuedAtMs = issuedAtMs, .size = entryText(id, issuedAtMs).size() + 1};
  if (kReplayFileFrame + bytes + e.size > kMaxReplayFile) {
    return full(std::to_string(bytes) + " bytes of execution ids");
  }
  bytes += e.size;
  seen.insert(key);
  order.push_back(std::move(e));
  return std::nullopt;
}

// Under the lock from the read to the write: an agent that read the file before another's write
// would otherwise write back a set without the other's id.
base::MaybeError ReplaySet::admitInFile(const base::Context& ctx, std::string_view id,
                                        std::int64_t issuedAtMs,
                                        std::chrono::system_clock::time_point now) {
  auto failed = [](const base::Error& err) { return base::wrap("replay set", err); };
  if (auto err = platform::mkdirAll(platform::dirName(path))) return failed(*err);
  auto lock = platform::lockFile(ctx, lockPath, kReplayLockWait);
  if (!lock) return failed(lock.error());
  ReplaySet current(static_cast<int>(limit));
  auto data = platform::readOwnFile(path, kMaxReplayFile);
  // Unreadable is not damaged: a file of another owner, a link or a directory in its place is
  // for the operator to look at, and until then no signed job runs.
  if (!data && !platform::isNotFound(data.error())) return failed(data.error());
  const std::int64_t nowMs = unixMillis(now);
  base::MaybeError damage;
  if (data) {
    damage = current.read(*data, path, now);
    // Whatever it held was accepted by now, so issued at most kMaxClockSkewMs after it.
    if (damage) current.damagedAtMs = nowMs;
  }
  auto verdict = current.admitHere(id, issuedAtMs, nowMs);
  if (!verdict || damage) {
    if (auto err = platform::writeFileAtomic(path, current.encode(now))) return failed(*err);
  }
  if (damage) {
    return base::Error(
        "replay set: " + damage->message() + "; replaced, and signed jobs issued up to " +
        utcText(nowMs + kMaxClockSkewMs) + " are refused until stale, as it could have held them");
  }
  return verdict;
}

void ReplaySet::clear() {
  order.clear();
  seen.clear();
  bytes = 0;
  damagedAtMs.reset();
}

// The instant against which a remembered id may be forgotten as stale: the clock, but never
// later than the newest remembered job's issue time allows. A clock set hours ahead and then
// back would otherwise drop ids of jobs that are fresh again once it is right, and a replay of
// one would run. The issue times come from the middleware's clock, and only from jobs that passed
// the freshness check, as does that of a job arriving, which makes room in a full set.
std::int64_t ReplaySet::forgetBefore(const std::deque<Entry>& entries, std::int64_t nowMs,
                                     std::optional<std::int64_t> arriving) {
  std::int64_t newest = arriving.value_or(std::numeric_limits<std::int64_t>::min());
  for (const auto& e : entries) newest = std::max(newest, e.issuedAtMs);
  if (newest > std::numeric_limits<std::int64_t>::max() - kMaxClockSkewMs) return nowMs;
  return entries.empty() && !arriving ? nowMs : std::min(nowMs, newest + kMaxClockSkewMs);
}

void ReplaySet::dropStale(std::int64_t nowMs, std::optional<std::int64_t> arriving) {
  nowMs = forgetBefore(order, nowMs, arriving);
  std::erase_if(order, [&](const Entry& e) {
    if (!isStale(e.issuedAtMs, nowMs)) return false;
    seen.erase(e.id);
    bytes -= e.size;
    return true;
  });
  // Once the latest job the damaged file could have held is stale, the freshness check refuses
  // every one of them.
  if (damagedAtMs && (*damagedAtMs > std::numeric_limits<std::int64_t>::max() - kMaxClockSkewMs ||
                      isStale(*damagedAtMs + kMaxClockSkewMs, nowMs))) {
    damagedAtMs.reset();
  }
}

// The replay file: {"executionIds":[{"id":"…","issuedAt":…},…],"damagedAt":…}, oldest first;
// "damagedAt" (when a damaged file was found and replaced) only while it still refuses jobs.
base::MaybeError ReplaySet::read(std::string_view bytesIn, std::string_view name,
                                 std::chrono::system_clock::time_point now) {
  {
    std::lock_guard lock(mu);
    clear();
  }
  auto bad = [&](std::string_view why) {
    return base::Error("replay file " + std::string(name) + ": " + std::string(why));
  };
  if (bytesIn.size() > kMaxReplayFile) return bad("too long");
  auto doc = base::parseJson(bytesIn);
  if (!doc) return bad(doc.error().message());
  if (!doc->is_object()) return bad("not an object");
  auto list = doc->find("executionIds");
  if (list == doc->end() || !list->is_array()) return bad("no list of execution ids");
  std::optional<std::int64_t> damaged;
  if (doc->contains("damagedAt")) {
    std::int64_t at = 0;
    if (base::readField(*doc, "damagedAt", at)) return bad("damagedAt is not a time");
    damaged = at;
  }
  std::deque<Entry> entries;
  for (const auto& item : *list) {
    Entry e;
    if (!item.is_object() || base::readField(item, "id", e.id) ||
        base::readField(item, "issuedAt", e.issuedAtMs) || e.id.empty()) {
      return bad("an entry is not an execution id with its issue time");
    }
    entries.push_back(std::move(e));
  }
  const std::int64_t nowMs = forgetBefore(entries, unixMillis(now));
  std::deque<Entry> kept;
  std::unordered_set<std::string> ids;
  std::size_t size = 0;
  for (auto& e : entries) {
    if (isStale(e.issuedAtMs, nowMs) || ids.contains(e.id)) continue;
    e.size = entryText(e.id, e.issuedAtMs).size() + 1;
    size += e.size;
    // Written here otherwise than as read (escapes), it would not be read back.
    if (kReplayFileFrame + size > kMaxReplayFile) return bad("too long once written");
    ids.insert(e.id);
    kept.push_back(std::move(e));
  }
  std::lock_guard lock(mu);
  order = std::move(kept);
  seen = std::move(ids);
  bytes = size;
  damagedAtMs = damaged;
  dropStale(unixMillis(now));
  return std::nullopt;
}

std::string ReplaySet::encode(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu);
  dropStale(unixMillis(now));
  std::string out = "{\"executionIds\":[";
  out.reserve(kReplayFileFrame + bytes);
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (it != order.begin()) out += ',';
    out += entryText(it->id, it->issuedAtMs);
  }
  out += ']';
  if (damagedAtMs) out += ",\"damagedAt\":" + std::to_string(*damagedAtMs);
  out += "}\n";
  return out;
}

std::string Sign(std::string_view planId, std::string_view planVersion,
                 std::string_view repositoryCommit, std::string_view executionId,
                 std::int64_t issuedAt, std::string_view secret) {
  std::string msg;
  msg.reserve(planId.size() + planVersion.size() + repositoryCommit.size() + executionId.size() +
              24);
  msg.append(planId).append("|");
  msg.append(planVersion).append("|");
  msg.append(repositoryCommit).append("|");
  msg.append(executionId).append("|");
  msg.append(std::to_string(issuedAt));
  return hexMac(platform::hmacSha256(secret, msg));
}

std::string SignEnvelope(std::string_view document, std::string_view secret) {
  return hexMac(platform::hmacSha256(secret, document));
}

base::MaybeError checkEnvelopeSignature(std::string_view secret, std::string_view document,
                                        std::string_view signature) {
  if (signature.empty()) return base::Error("signature required");
  const std::string want = SignEnvelope(document, secret);
  if (want.empty() || !platform::constantTimeEqual(want, signature))
    return base::Error("bad signature");
  return std::nullopt;
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

base::MaybeError CheckEnvelopeJob(const base::Context& ctx, ReplaySet* replay,
                                  const EnvelopeJob& job) {
  return checkEnvelopeJobAt(ctx, replay, job, std::chrono::system_clock::now());
}

base::MaybeError checkEnvelopeJobAt(const base::Context& ctx, ReplaySet* replay,
                                    const EnvelopeJob& job,
                                    std::chrono::system_clock::time_point now) {
  if (auto err = checkPlan(job.repositoryCommit, job.planId, job.planVersion, job.planStatus))
    return err;
  // Without an id neither the replay memory nor the result could tell this job from another.
  if (job.executionId.empty()) return base::Error("executionId required");
  if (job.repository) {
    if (job.archiveSha256.empty())
      return base::Error("archiveSha256 required for a repository job");
    if (!isSha256Hex(job.archiveSha256))
      return base::Error("archiveSha256 must be 64 lower-case hex digits");
  }
  return checkFresh(ctx, replay, job.executionId, job.issuedAt, now);
}

base::MaybeError ConcreteCommit(std::string_view commit) {
  std::string_view trimmed = base::trimSpace(commit);
  if (trimmed.empty()) return base::Error("commit required");
  auto lower = lowerToAscii(trimmed);
  if (lower && (*lower == "latest" || *lower == "main" || *lower == "current")) {
    return base::Error("refusing floating commit " + base::quote(commit));
  }
  return std::nullopt;
}

base::MaybeError Check(const base::Context& ctx, std::string_view secret, ReplaySet* replay,
                       const SignedJob& job) {
  return checkAt(ctx, secret, replay, job, std::chrono::system_clock::now());
}

base::MaybeError checkAt(const base::Context& ctx, std::string_view secret, ReplaySet* replay,
                         const SignedJob& job, std::chrono::system_clock::time_point now) {
  // The signed message joins the fields with "|" unescaped: with a "|" inside a field, another
  // split of the same message would carry the same signature.
  for (const auto& [name, value] :
       {std::pair{"planId", job.planId}, std::pair{"planVersion", job.planVersion},
        std::pair{"repositoryCommit", job.repositoryCommit},
        std::pair{"executionId", job.executionId}}) {
    if (value.find('|') != std::string_view::npos) {
      return base::Error(std::string(name) + " contains \"|\", the signed message's separator");
    }
  }
  if (auto err = checkPlan(job.repositoryCommit, job.planId, job.planVersion, job.planStatus))
    return err;
  if (job.signature.empty()) return base::Error("signature required");
  std::string want = Sign(job.planId, job.planVersion, job.repositoryCommit, job.executionId,
                          job.issuedAt, secret);
  if (want.empty() || !platform::constantTimeEqual(want, job.signature))
    return base::Error("bad signature");
  if (job.executionId.empty()) return std::nullopt;
  return checkFresh(ctx, replay, job.executionId, job.issuedAt, now);
}

}  // namespace vorna::verify
