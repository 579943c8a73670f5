#include "verify/verify.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/crypto.h"

namespace vorna::verify {

namespace {

// Jobs issued longer ago than this are refused.
constexpr std::int64_t kMaxAgeMs = 600000;

// Most entries the lookup table is sized for up front; larger sets grow on demand.
constexpr std::size_t kReserveCap = 1000;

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

}  // namespace

ReplaySet::ReplaySet(int limit) : limit(static_cast<std::size_t>(std::max(limit, 1))) {
  seen.reserve(std::min(this->limit, kReserveCap));
}

bool ReplaySet::Add(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu);
  if (seen.contains(id)) return true;
  if (order.size() >= limit) {
    seen.erase(order.front());
    order.pop_front();
  }
  order.push_back(id);
  seen.insert(id);
  return false;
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
  // Compared as issuedAt < now - max rather than now - issuedAt > max: the subtraction would
  // overflow for an issuedAt near the lowest integer and let an ancient job look fresh.
  if (job.issuedAt < unixMillis(now) - kMaxAgeMs) return base::Error("stale issuedAt");
  if (replay != nullptr && replay->Add(std::string(job.executionId))) {
    return base::Error("replayed executionId");
  }
  return std::nullopt;
}

}  // namespace vorna::verify
