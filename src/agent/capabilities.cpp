#include "agent/capabilities.h"

#include "base/format.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::agent {

namespace {

const std::vector<std::string>& orEmpty(const std::optional<std::vector<std::string>>& list) {
  static const std::vector<std::string> empty;
  return list ? *list : empty;
}

bool hasInterpreter(const cap::Capabilities& caps, const std::string& name) {
  if (!caps.Interpreters) return false;
  auto it = caps.Interpreters->find(name);
  return it != caps.Interpreters->end() && it->second && !it->second->empty();
}

}  // namespace

cap::Capabilities mergeCapabilities(Client& c, const std::string& path, cap::Capabilities snap) {
  if (path.empty()) return snap;
  auto data = platform::readFile(path);
  if (!data) {
    c.logf("caps overlay read: {}", data.error().message());
    return snap;
  }
  if (auto obj = base::parseObject(*data); !obj) {
    c.logf("caps overlay json: {}", obj.error().message());
    return snap;
  }
  auto merged = cap::mergeCapabilities(path, std::move(snap));
  cap::ensureWorkflowV2(merged);
  return merged;
}

cap::Capabilities currentCapabilities(Client& c) {
  return mergeCapabilities(c, c.CapsPath, c.discover ? c.discover() : cap::Discover());
}

void postCapabilities(Client& c, const base::Context& ctx) {
  if (c.AgentID.empty() || c.Token.empty()) return;
  std::string body = base::encodeJson(cap::toJson(currentCapabilities(c)));
  net::Request req{
      "POST",          c.agentURL("/capabilities"), {{"Content-Type", "application/json"}},
      std::move(body), std::chrono::seconds(30),    1 << 20};
  (void)c.http->Do(ctx, req);
}

base::MaybeError checkRequirements(const JobResp& job, const cap::Capabilities& caps) {
  if (!job.Requirements) return std::nullopt;
  const JobRequirements& r = *job.Requirements;
  if (!r.OS.empty() && !base::containsFold(r.OS, caps.OS)) {
    return base::Error("os " + base::quote(caps.OS) + " not in " + base::formatList(r.OS));
  }
  if (!r.Architecture.empty() && !base::containsFold(r.Architecture, caps.Architecture)) {
    return base::Error("arch " + base::quote(caps.Architecture) + " not in " +
                       base::formatList(r.Architecture));
  }
  for (const auto& want : r.Capabilities) {
    if (!base::containsFold(orEmpty(caps.Capabilities), want)) {
      return base::Error("missing capability " + want);
    }
  }
  for (const auto& want : r.Commands) {
    if (!base::containsFold(orEmpty(caps.Commands), want) && !platform::lookPath(want)) {
      return base::Error("missing command " + want);
    }
  }
  if (r.Python && !r.Python->Version.empty() && !hasInterpreter(caps, "python")) {
    return base::Error("missing python");
  }
  if (r.Powershell && !r.Powershell->Version.empty() && !hasInterpreter(caps, "powershell")) {
    return base::Error("missing powershell");
  }
  return std::nullopt;
}

}  // namespace vorna::agent
