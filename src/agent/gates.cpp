#include "agent/gates.h"

#include "agent/delivery.h"
#include "base/strings.h"
#include "exec/exec.h"
#include "policy/policy.h"

namespace vorna::agent {

base::MaybeError refuse(Client& c, const base::Context& ctx, const std::string& status,
                        const std::string& category, const std::string& message,
                        const JobResp& job) {
  c.logf("Job: {} ({}) refused [{}]: {}", job.PlanTitle, job.ExecutionID, category, message);
  return postResult(c, ctx, refusalResult(job.ExecutionID, status, category, message),
                    job.ExecutionID);
}

base::Json killResult(const std::string& executionId, const std::string& reason) {
  return refusalResult(executionId, "unsafe", "kill", reason);
}

KillDecision killBlocks(Client& c, const base::Context& ctx, const JobResp& job) {
  net::Request req{"GET",        c.ServerURL + "/ops/kill", {},
                   std::nullopt, std::chrono::seconds(30),  4 << 20};
  auto resp = c.http->Do(ctx, req);
  if (!resp) return {true, "kill switch unreachable"};
  if (resp->status != 200) {
    return {true, "kill switch unreachable (" + std::to_string(resp->status) + ")"};
  }
  auto obj = base::parseObject(resp->body);
  bool global = false;
  std::vector<std::string> plans, hosts, rules;
  if (!obj || base::readField(*obj, "global", global) || base::readField(*obj, "plans", plans) ||
      base::readField(*obj, "hosts", hosts) || base::readField(*obj, "rules", rules)) {
    return {true, "kill switch unreachable"};
  }
  if (global) return {true, "kill switch"};
  if (base::containsFold(plans, job.PlanID)) return {true, "kill switch"};
  const std::string& host = job.Host.empty() ? c.Hostname : job.Host;
  if (base::containsFold(hosts, host)) return {true, "kill switch"};
  return {};
}

base::MaybeError refuseDisallowedCommands(const JobResp& job) {
  if (!job.Requirements || job.Requirements->Commands.empty()) return std::nullopt;
  std::vector<std::string> lines = job.Steps;
  if (job.Runtime && !job.Runtime->Entrypoint.empty()) lines.push_back(job.Runtime->Entrypoint);
  for (const auto& line : lines) {
    auto cmd = exec::Command(line);
    if (!cmd) continue;
    if (auto err = policy::AllowedCommands(job.Requirements->Commands, cmd->program)) return err;
  }
  return std::nullopt;
}

}  // namespace vorna::agent
