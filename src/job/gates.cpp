#include "job/gates.h"

#include "base/format.h"
#include "base/strings.h"
#include "exec/exec.h"
#include "job/result.h"
#include "platform/platform.h"
#include "policy/policy.h"
#include "session/delivery.h"
#include "session/logf.h"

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

base::Json refusal(Client& c, const std::string& status, const std::string& category,
                   const std::string& message, const JobResp& job) {
  c.logf("Job: {} ({}) refused [{}]: {}", job.PlanTitle, job.ExecutionID, category, message);
  return refusalResult(job.ExecutionID, status, category, message);
}

base::MaybeError refuse(Client& c, const base::Context& ctx, const std::string& status,
                        const std::string& category, const std::string& message,
                        const JobResp& job) {
  return postResult(c, ctx, refusal(c, status, category, message, job), job.ExecutionID);
}

base::Result<KillSnapshot> decodeKillSnapshot(const base::Json& answer) {
  if (!answer.is_object()) return base::fail(base::jsonTypeName(answer) + ", not an object");
  KillSnapshot snap;
  const std::pair<const char*, std::vector<std::string> KillSnapshot::*> lists[] = {
      {"plans", &KillSnapshot::Plans},
      {"hosts", &KillSnapshot::Hosts},
      {"rules", &KillSnapshot::Rules},
  };
  for (const auto& [key, value] : answer.items()) {
    if (value.is_null()) continue;
    if (base::equalFold(key, "global")) {
      if (!value.is_boolean()) {
        return base::fail("\"global\" is " + base::jsonTypeName(value) + ", not bool");
      }
      snap.Global = snap.Global || value.get<bool>();
      continue;
    }
    for (const auto& [name, member] : lists) {
      if (!base::equalFold(key, name)) continue;
      if (!value.is_array()) {
        return base::fail("\"" + std::string(name) + "\" is " + base::jsonTypeName(value) +
                          ", not a list of strings");
      }
      for (const auto& item : value) {
        if (item.is_null()) {
          (snap.*member).emplace_back();
        } else if (item.is_string()) {
          (snap.*member).push_back(item.get<std::string>());
        } else {
          return base::fail("\"" + std::string(name) + "\" holds " + base::jsonTypeName(item) +
                            ", not only strings");
        }
      }
    }
  }
  return snap;
}

KillDecision killBlocks(Client& c, const base::Context& ctx, const JobResp& job) {
  auto resp = c.http->Do(ctx, net::Request{.method = "GET",
                                           .url = c.ServerURL + "/ops/kill",
                                           .timeout = std::chrono::seconds(30),
                                           .maxBody = 4 << 20});
  if (!resp) return {true, "kill switch unreachable"};
  if (resp->status != 200) {
    return {true, "kill switch unreachable (" + std::to_string(resp->status) + ")"};
  }
  auto answer = base::parseJson(resp->body);
  if (!answer) return {true, "kill switch unreachable"};
  auto snap = decodeKillSnapshot(*answer);
  if (!snap) return {true, "kill switch answer malformed: " + snap.error().message()};
  if (snap->Global) return {true, "kill switch"};
  if (job.PlanVersion.empty()) return {};
  if (base::containsFold(snap->Plans, job.PlanID)) return {true, "kill switch"};
  for (const std::string& host : {job.Host, c.Hostname}) {
    if (!host.empty() && base::containsFold(snap->Hosts, host)) return {true, "kill switch"};
  }
  return {};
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

base::MaybeError refuseDisallowedCommands(const JobResp& job, const std::string& workdir) {
  if (!job.Requirements || job.Requirements->Commands.empty()) return std::nullopt;
  std::vector<std::string> lines = job.Steps;
  if (job.Runtime && !job.Runtime->Entrypoint.empty()) lines.push_back(job.Runtime->Entrypoint);
  for (const auto& line : lines) {
    auto cmd = exec::Command(line);
    if (!cmd) continue;
    if (auto err = policy::AllowedCommands(job.Requirements->Commands, cmd->program, workdir))
      return err;
  }
  return std::nullopt;
}

}  // namespace vorna::agent
