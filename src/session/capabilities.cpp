#include "session/capabilities.h"

#include "base/json.h"
#include "platform/fs.h"
#include "session/logf.h"

namespace vorna::agent {

cap::Capabilities mergeCapabilities(Client& c, const std::string& path, cap::Capabilities snap) {
  if (path.empty()) return snap;
  auto data = platform::readFile(path, cap::kMaxOverlayFile);
  if (!data) {
    c.logf("caps overlay read: {}", data.error().message());
    return snap;
  }
  if (auto obj = base::parseObject(*data); !obj) {
    c.logf("caps overlay json: {}", obj.error().message());
    return snap;
  }
  auto merged = cap::mergeOverlay(*data, std::move(snap));
  cap::ensureWorkflowV2(merged);
  return merged;
}

cap::Capabilities currentCapabilities(Client& c) {
  return mergeCapabilities(c, c.CapsPath, c.discover ? c.discover() : cap::Discover());
}

void postCapabilities(Client& c, const base::Context& ctx) {
  if (c.AgentID.empty() || c.Token.empty()) return;
  std::string body = base::encodeJson(cap::toJson(currentCapabilities(c)));
  (void)c.http->Do(ctx, net::Request{.method = "POST",
                                     .url = c.agentURL("/capabilities"),
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = std::move(body),
                                     .timeout = std::chrono::seconds(30),
                                     .maxBody = 1 << 20});
}

}  // namespace vorna::agent
