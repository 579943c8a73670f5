#include "verify/verify.h"

#include <algorithm>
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

// Jobs issued longer ago than this are refused.
constexpr std::int64_t kMaxAgeMs = 600000;

// Most entries the lookup table is sized for up front; larger sets grow on demand.
constexpr std::size_t kReserveCap = 1000;

// The longest replay file read or written. A thousand ids of ordinary length take a small part of
// it; a save keeps the newest entries that fit.
constexpr std::size_t kMaxReplayFile = 1 << 20;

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
base::MaybeError checkFresh(ReplaySet* replay, std::string_view executionId, std::int64_t issuedAt,
                            std::chrono::system_clock::time_point now) {
  const std::int64_t nowMs = unixMillis(now);
  if (isStale(issuedAt, nowMs)) return base::Error("stale issuedAt");
  if (issuedAt > nowMs + kMaxClockSkewMs) return base::Error("issuedAt in the future");
  if (replay != nullptr && replay->Add(std::string(executionId), issuedAt)) {
    return base::Error("replayed executionId");
  }
  return std::nullopt;
}

}  // namespace

ReplaySet::ReplaySet(int limit) : limit(static_cast<std::size_t>(std::max(limit, 1))) {
  seen.reserve(std::min(this->limit, kReserveCap));
}

bool ReplaySet::Add(const std::string& id, std::int64_t issuedAtMs) {
  if (id.empty()) return false;
  std::lock_guard lock(mu);
  if (seen.contains(id)) return true;
  if (order.size() >= limit) {
    seen.erase(order.front().id);
    order.pop_front();
  }
  order.push_back({.id = id, .issuedAtMs = issuedAtMs});
  seen.insert(id);
  return false;
}

// The instant against which a remembered id may be forgotten as stale: the clock, but never
// later than the newest remembered job's issue time allows. A clock set hours ahead and then
// back would otherwise drop ids of jobs that are fresh again once it is right, and a replay of
// one would run. The issue times come from the middleware's clock, and only from jobs that passed
// the freshness check.
std::int64_t ReplaySet::forgetBefore(const std::deque<Entry>& entries, std::int64_t nowMs) {
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  for (const auto& e : entries) newest = std::max(newest, e.issuedAtMs);
  if (newest > std::numeric_limits<std::int64_t>::max() - kMaxClockSkewMs) return nowMs;
  return entries.empty() ? nowMs : std::min(nowMs, newest + kMaxClockSkewMs);
}

void ReplaySet::dropStale(std::int64_t nowMs) {
  nowMs = forgetBefore(order, nowMs);
  std::erase_if(order, [&](const Entry& e) {
    if (!isStale(e.issuedAtMs, nowMs)) return false;
    seen.erase(e.id);
    return true;
  });
}

// The replay file: {"executionIds":[{"id":"…","issuedAt":…},…]}, oldest first.
base::MaybeError ReplaySet::load(std::string_view path, std::chrono::system_clock::time_point now) {
  auto data = platform::readOwnFile(path, kMaxReplayFile);
  if (!data) {
    {
      std::lock_guard lock(mu);
      order.clear();
      seen.clear();
    }
    if (platform::isNotFound(data.error())) return std::nullopt;
    return data.error();
  }
  return read(*data, path, now);
}

base::MaybeError ReplaySet::read(std::string_view bytes, std::string_view path,
                                 std::chrono::system_clock::time_point now) {
  {
    std::lock_guard lock(mu);
    order.clear();
    seen.clear();
  }
  auto bad = [&](std::string_view why) {
    return base::Error("replay file " + std::string(path) + ": " + std::string(why));
  };
  if (bytes.size() > kMaxReplayFile) return bad("too long");
  auto doc = base::parseJson(bytes);
  if (!doc) return bad(doc.error().message());
  if (!doc->is_object()) return bad("not an object");
  auto list = doc->find("executionIds");
  if (list == doc->end() || !list->is_array()) return bad("no list of execution ids");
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
  std::lock_guard lock(mu);
  for (auto& e : entries) {
    if (isStale(e.issuedAtMs, nowMs) || seen.contains(e.id)) continue;
    if (order.size() >= limit) {
      seen.erase(order.front().id);
      order.pop_front();
    }
    seen.insert(e.id);
    order.push_back(std::move(e));
  }
  return std::nullopt;
}

base::MaybeError ReplaySet::save(std::string_view path, std::chrono::system_clock::time_point now) {
  std::lock_guard saving(saveMu);
  const std::string out = encode(now);
  if (auto err = platform::mkdirAll(platform::dirName(path))) return err;
  return platform::writeFileAtomic(path, out);
}

std::string ReplaySet::encode(std::chrono::system_clock::time_point now) {
  std::deque<Entry> entries;
  {
    std::lock_guard lock(mu);
    dropStale(unixMillis(now));
    entries = order;
  }
  // Newest first until the file would grow past its bound, then back in order.
  std::vector<std::string> encoded;
  std::size_t size = 32;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    base::Json e = base::Json::object();
    e["id"] = it->id;
    e["issuedAt"] = it->issuedAtMs;
    std::string text = base::encodeJson(e);
    if (size + text.size() + 1 > kMaxReplayFile) break;
    size += text.size() + 1;
    encoded.push_back(std::move(text));
  }
  std::string out = "{\"executionIds\":[";
  for (auto it = encoded.rbegin(); it != encoded.rend(); ++it) {
    if (it != encoded.rbegin()) out += ',';
    out += *it;
  }
  out += "]}\n";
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

base::MaybeError CheckEnvelopeJob(ReplaySet* replay, const EnvelopeJob& job) {
  return checkEnvelopeJobAt(replay, job, std::chrono::system_clock::now());
}

base::MaybeError checkEnvelopeJobAt(ReplaySet* replay, const EnvelopeJob& job,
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
  return checkFresh(replay, job.executionId, job.issuedAt, now);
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

base::MaybeError Check(std::string_view secret, ReplaySet* replay, const SignedJob& job) {
  return checkAt(secret, replay, job, std::chrono::system_clock::now());
}

base::MaybeError checkAt(std::string_view secret, ReplaySet* replay, const SignedJob& job,
                         std::chrono::system_clock::time_point now) {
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
  return checkFresh(replay, job.executionId, job.issuedAt, now);
}

}  // namespace vorna::verify
