#include "verify/verify.h"

#include <algorithm>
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

void ReplaySet::dropStale(std::int64_t nowMs) {
  std::erase_if(order, [&](const Entry& e) {
    if (!isStale(e.issuedAtMs, nowMs)) return false;
    seen.erase(e.id);
    return true;
  });
}

// The replay file: {"executionIds":[{"id":"…","issuedAt":…},…]}, oldest first.
base::MaybeError ReplaySet::load(std::string_view path, std::chrono::system_clock::time_point now) {
  {
    std::lock_guard lock(mu);
    order.clear();
    seen.clear();
  }
  auto data = platform::readOwnFile(path, kMaxReplayFile);
  if (!data) {
    if (platform::isNotFound(data.error())) return std::nullopt;
    return data.error();
  }
  auto bad = [&](std::string_view why) {
    return base::Error("replay file " + std::string(path) + ": " + std::string(why));
  };
  auto doc = base::parseJson(*data);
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
  const std::int64_t nowMs = unixMillis(now);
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
  if (auto err = platform::mkdirAll(platform::dirName(path))) return err;
  return platform::writeFileAtomic(path, out);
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

  auto mac = platform::hmacSha256(secret, msg);
  // Only when the provider fails; an empty signature never matches one that was sent.
  if (!mac) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * mac->size());
  for (unsigned char b : *mac) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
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
  if (auto err = ConcreteCommit(job.repositoryCommit)) return err;
  if (job.planId.empty() || job.planVersion.empty())
    return base::Error("plan id and version required");
  if (job.planStatus == "revoked") return base::Error("plan revoked");
  if (!job.planStatus.empty() && job.planStatus != "production") {
    return base::Error("plan not production-approved: " + std::string(job.planStatus));
  }
  if (job.signature.empty()) return base::Error("signature required");
  std::string want = Sign(job.planId, job.planVersion, job.repositoryCommit, job.executionId,
                          job.issuedAt, secret);
  if (want.empty() || !platform::constantTimeEqual(want, job.signature))
    return base::Error("bad signature");
  if (job.executionId.empty()) return std::nullopt;
  const std::int64_t nowMs = unixMillis(now);
  if (isStale(job.issuedAt, nowMs)) return base::Error("stale issuedAt");
  if (job.issuedAt > nowMs + kMaxClockSkewMs) return base::Error("issuedAt in the future");
  if (replay != nullptr && replay->Add(std::string(job.executionId), job.issuedAt)) {
    return base::Error("replayed executionId");
  }
  return std::nullopt;
}

}  // namespace vorna::verify
