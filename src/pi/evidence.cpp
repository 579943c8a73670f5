#include "pi/evidence.h"

#include "base/context.h"
#include "exec/exec.h"
#include "policy/policy.h"

namespace vorna::pi {

const std::vector<EvidenceCommand>& evidenceCommands() {
  static const std::vector<EvidenceCommand> commands = {
      {"df", {"-h", "/"}},
      {"uptime", {}},
      {"hostname", {}},
      {"tail", {"-n", "50", "/var/log/messages"}},
  };
  return commands;
}

std::vector<EvidenceLine> GatherEvidence() {
  std::vector<EvidenceLine> lines;
  for (const auto& cmd : evidenceCommands()) {
    lines.push_back(
        runAllowlisted(cmd.program, std::vector<std::string>(cmd.args.begin(), cmd.args.end())));
  }
  return lines;
}

EvidenceLine runAllowlisted(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
  EvidenceLine line;
  line.Command = std::string(program);
  for (const auto& a : args) line.Command.append(" ").append(a);
  if (auto refused = policy::RefuseEscalation(line.Command)) {
    line.ExitCode = 1;
    line.Output = refused->message();
    return line;
  }
  // A fresh context: an interrupt does not cut the evidence short, the limit does. The runner
  // keeps the proposer's credentials and the model key out of the program's environment.
  auto res = exec::Run(base::Context::background(),
                       exec::RunSpec{.program = std::string(program),
                                     .args = args,
                                     .timeout = limit,
                                     .maxOutput = static_cast<std::int64_t>(kMaxEvidenceOutput)});
  line.ExitCode = res.ExitCode < 0 ? 1 : res.ExitCode;
  line.Output = std::move(res.Output);
  return line;
}

base::Json evidenceJson(const EvidenceLine& line) {
  base::Json j = base::Json::object();
  j["command"] = line.Command;
  j["exitCode"] = line.ExitCode;
  j["output"] = line.Output;
  return j;
}

}  // namespace vorna::pi
