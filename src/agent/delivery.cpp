#include "agent/delivery.h"

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/platform.h"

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

bool usableExecutionId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string::npos &&
         id.find('\0') == std::string::npos;
}

std::string outboxDir(const std::string& stateDir) {
  return platform::joinPath(stateDir, "outbox");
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

MaybeError postResult(Client& c, const base::Context& ctx, const base::Json& doc,
                      const std::string& executionId) {
  const std::string body = base::encodeJson(doc);
  static constexpr std::chrono::seconds kWaits[] = {1s, 2s, 4s};
  Error last("result: not sent");
  for (int attempt = 1; attempt <= kResultAttempts; ++attempt) {
    auto resp = c.http->Do(ctx, resultRequest(c, body));
    if (!resp) {
      if (net::isRequestError(resp.error())) return resp.error();
      last = resp.error();
    } else if (resp->status >= 200 && resp->status <= 299) {
      c.logf("result posted: {}", executionId);
      return std::nullopt;
    } else if (resp->status >= 400 && resp->status <= 499) {
      c.logf("result rejected: {}", resp->status);
      return statusError(resp->status);
    } else {
      last = statusError(resp->status);
    }
    if (attempt == kResultAttempts) break;
    if (!c.sleeper->sleep(ctx, kWaits[attempt - 1])) break;  // shutting down: keep it on disk
  }
  return queueOutbox(c, doc, executionId, last);
}

MaybeError queueOutbox(Client& c, const base::Json& doc, const std::string& executionId,
                       const Error& deliveryErr) {
  if (c.StateDir.empty() || !usableExecutionId(executionId)) return deliveryErr;
  const std::string dir = outboxDir(c.StateDir);
  if (auto err = platform::mkdirAll(dir)) {
    c.logf("outbox mkdir: {}", err->message());
    return deliveryErr;
  }
  const std::string path = platform::joinPath(dir, executionId + ".json");
  // Written whole or not at all: a torn file would be sent, rejected and deleted by a drain.
  if (auto err = platform::writeFileAtomic(path, base::encodeJson(doc))) {
    c.logf("outbox write: {}", err->message());
    return deliveryErr;
  }
  c.logf("result queued in outbox: {}", path);
  return std::nullopt;
}

void drainOutbox(Client& c, const base::Context& ctx) {
  if (c.StateDir.empty()) return;
  const std::string dir = outboxDir(c.StateDir);
  auto entries = platform::listDir(dir);
  if (!entries) return;
  std::size_t tried = 0;
  for (const auto& e : *entries) {
    if (tried >= kDrainBatch) break;
    if (e.isDir || !base::hasSuffix(e.name, ".json")) continue;
    ++tried;
    if (auto err = postOutboxFile(c, ctx, platform::joinPath(dir, e.name))) {
      c.logf("outbox drain {}: {}", e.name, err->message());
    }
  }
}

MaybeError postOutboxFile(Client& c, const base::Context& ctx, const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) return data.error();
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
