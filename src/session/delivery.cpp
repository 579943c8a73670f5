#include "session/delivery.h"

#include "base/format.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "session/logf.h"

namespace vorna::agent {

using base::Error;
using base::MaybeError;
using namespace std::chrono_literals;

namespace {

net::Request resultRequest(const Client& c, std::string body) {
  return net::Request{.method = "POST",
                      .url = c.agentURL("/result"),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = std::move(body),
                      .timeout = 30s,
                      .maxBody = 64 * 1024};
}

Error statusError(long status) {
  return Error("result: " + std::to_string(status));
}

}  // namespace

std::optional<std::string> executionIdProblem(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return "not one plain path component";
  }
  // Ids come in any alphabet; a name that is ordinary here may be unsafe on another system, so
  // the system decides ("nul.json" opens the null device on Windows).
  return platform::nameProblem(std::string(id) + ".json");
}

bool usableExecutionId(std::string_view id) {
  return !executionIdProblem(id);
}

std::string outboxDir(const std::string& stateDir) {
  return platform::joinPath(stateDir, "outbox");
}

std::string runningDir(const std::string& stateDir) {
  return platform::joinPath(stateDir, "running");
}

std::string runningPath(const std::string& stateDir, const std::string& executionId) {
  return platform::joinPath(runningDir(stateDir), executionId + ".json");
}

std::string claimPath(const std::string& stateDir, const std::string& executionId) {
  return platform::joinPath(runningDir(stateDir), executionId + ".lock");
}

ExecutionClaim::ExecutionClaim(Client& c, const std::string& executionId)
    : c_(c), id_(executionId) {
  if (c.StateDir.empty() || !usableExecutionId(executionId) ||
      c.outbox.claimed.contains(executionId)) {
    held_ = true;
    id_.clear();  // borrowed or nothing to share: nothing to give back
    return;
  }
  const std::string path = claimPath(c.StateDir, executionId);
  (void)platform::mkdirAll(platform::dirName(path));  // a failure shows in the lock's error
  auto lock = platform::tryLockFile(path);
  if (!lock) {
    // No other agent can hold a lock that cannot be taken here either: go on unclaimed.
    c.logf("claim {}: {}", executionId, lock.error().message());
    held_ = true;
  } else if (*lock) {
    lock_ = std::move(*lock);
    held_ = true;
    c.outbox.claimed.insert(executionId);
    return;
  }
  id_.clear();
}

ExecutionClaim::~ExecutionClaim() {
  if (!lock_) return;
  c_.outbox.claimed.erase(id_);
  lock_->releaseAndRemove();
}

void postStart(Client& c, const base::Context& ctx, const std::string& executionId) {
  auto resp =
      c.http->Do(ctx, net::Request{.method = "POST",
                                   .url = c.agentURL("/executions/" + executionId + "/start"),
                                   .timeout = 5s,
                                   .maxBody = 64 * 1024});
  if (!resp) {
    c.logf("start signal: {}", resp.error().message());
  } else if (resp->status < 200 || resp->status > 299) {
    c.logf("start signal: {}", resp->status);
  }
}

std::string outboxPath(const Client& c, const std::string& executionId) {
  if (c.StateDir.empty() || !usableExecutionId(executionId)) return {};
  return platform::joinPath(outboxDir(c.StateDir), executionId + ".json");
}

namespace {

// Writes body to path, whole or not at all: a torn file would be sent, rejected and deleted by
// a drain.
MaybeError writeOutboxFile(const std::string& path, const std::string& body) {
  if (auto err = platform::mkdirAll(platform::dirName(path))) {
    return base::wrap("outbox mkdir", *err);
  }
  if (auto err = platform::writeFileAtomic(path, body)) {
    return base::wrap("outbox write", *err);
  }
  return std::nullopt;
}

}  // namespace

MaybeError postResult(Client& c, const base::Context& ctx, const base::Json& doc,
                      const std::string& executionId, const std::function<void()>& onSettled) {
  const std::string body = base::encodeJson(doc);
  // Held until the result is delivered or queued, so that no other agent on this state
  // directory sends the written-ahead copy meanwhile.
  ExecutionClaim claim(c, executionId);
  bool settled = false;
  auto settle = [&] {
    if (!settled && onSettled) onSettled();
    settled = true;
  };
  // Written ahead, so the result survives a kill from here on. When that fails (logged) the
  // attempts go on, and queueing after them tries the disk again.
  const std::string path = outboxPath(c, executionId);
  bool onDisk = false;
  if (!path.empty()) {
    auto err = writeOutboxFile(path, body);
    if (err) c.logf("{}", err->message());
    onDisk = !err;
  } else if (!c.StateDir.empty()) {
    c.logf("outbox: execution id {}: {}; the result is not kept on disk",
           base::quote(base::excerpt(executionId, 100)), *executionIdProblem(executionId));
  }
  if (onDisk) settle();
  // The written-ahead copy goes once the middleware has decided about the result.
  auto decided = [&] {
    if (onDisk) (void)platform::removeFile(path);
    settle();
  };

  static constexpr std::chrono::seconds kWaits[] = {1s, 2s, 4s};
  Error last("result: not sent");
  for (int attempt = 1; attempt <= kResultAttempts; ++attempt) {
    auto resp = c.http->Do(ctx, resultRequest(c, body));
    if (!resp) {
      if (net::isRequestError(resp.error())) {
        decided();
        return resp.error();
      }
      last = resp.error();
    } else if (resp->status >= 200 && resp->status <= 299) {
      decided();
      c.logf("result posted: {}", executionId);
      return std::nullopt;
    } else if (resp->status >= 400 && resp->status <= 499) {
      decided();
      c.logf("result rejected: {}", resp->status);
      return statusError(resp->status);
    } else {
      last = statusError(resp->status);
    }
    if (attempt == kResultAttempts) break;
    if (!c.sleeper->sleep(ctx, kWaits[attempt - 1])) break;  // shutting down: keep it on disk
  }
  if (onDisk) {
    c.logf("result queued in outbox: {}", path);
    return std::nullopt;
  }
  auto err = queueOutbox(c, body, executionId, last);
  if (!err) {
    settle();
  } else if (!path.empty()) {
    c.outbox.held.push_back({.executionId = executionId, .body = body});
    c.logf("result held in memory until the outbox can be written: {}", executionId);
  }
  return err;
}

MaybeError queueOutbox(Client& c, const std::string& body, const std::string& executionId,
                       const Error& deliveryErr) {
  const std::string path = outboxPath(c, executionId);
  if (path.empty()) return deliveryErr;
  if (auto err = writeOutboxFile(path, body)) {
    c.logf("{}", err->message());
    return deliveryErr;
  }
  c.logf("result queued in outbox: {}", path);
  return std::nullopt;
}

namespace {

// Saved to the outbox (which the drain then sends) as soon as it can be written again; sent from
// memory while it cannot. Whether the result is settled.
bool settleHeld(Client& c, const base::Context& ctx, const HeldResult& r) {
  const std::string path = outboxPath(c, r.executionId);
  bool settled = !writeOutboxFile(path, r.body);
  if (settled) {
    c.logf("result queued in outbox: {}", path);
  } else if (auto resp = c.http->Do(ctx, resultRequest(c, r.body)); resp) {
    if (resp->status >= 200 && resp->status <= 299) {
      c.logf("result posted: {}", r.executionId);
      settled = true;
    } else if (resp->status >= 400 && resp->status <= 499) {
      c.logf("result rejected: {}", resp->status);
      settled = true;
    }
  }
  if (settled) {
    (void)platform::removeFile(runningPath(c.StateDir, r.executionId));
  }
  return settled;
}

}  // namespace

void drainOutbox(Client& c, const base::Context& ctx) {
  if (c.StateDir.empty()) return;
  std::erase_if(c.outbox.held, [&](const HeldResult& r) { return settleHeld(c, ctx, r); });
  const std::string dir = outboxDir(c.StateDir);
  auto entries = platform::listDir(dir);
  if (!entries) return;
  std::size_t tried = 0;
  for (const auto& e : *entries) {
    if (tried >= kDrainBatch) break;
    if (e.isDir || !base::hasSuffix(e.name, ".json")) continue;
    // A result another live agent on this state directory is still delivering is its own.
    ExecutionClaim claim(c, e.name.substr(0, e.name.size() - 5));
    if (!claim.held()) continue;
    ++tried;
    if (auto err = postOutboxFile(c, ctx, platform::joinPath(dir, e.name))) {
      // A file that is not the agent's own is refused again on every drain: said once.
      if (!base::is(*err, platform::errNotOwnFile()) || c.firstNotice("outbox " + e.name)) {
        c.logf("outbox drain {}: {}", e.name, err->message());
      }
    }
  }
}

MaybeError postOutboxFile(Client& c, const base::Context& ctx, const std::string& path) {
  auto data = platform::readOwnFile(path, kMaxOutboxFile);
  if (!data) return data.error();
  // Sent as the bytes on disk, never decoded: the result keeps the key order it was written in.
  auto resp = c.http->Do(ctx, resultRequest(c, std::move(*data)));
  if (!resp) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) return platform::removeFile(path);
  if (resp->status >= 400 && resp->status <= 499) {
    (void)platform::removeFile(path);
    return std::nullopt;
  }
  return statusError(resp->status);
}

}  // namespace vorna::agent
