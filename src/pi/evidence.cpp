#include "pi/evidence.h"

#include <cinttypes>
#include <cstdio>

#include "base/context.h"
#include "exec/exec.h"
#include "platform/host.h"
#include "policy/policy.h"

namespace vorna::pi {

namespace {

// A size as df -h writes it: one decimal and the binary unit.
std::string humanBytes(std::uint64_t bytes) {
  static constexpr char kUnits[] = "BKMGTPE";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 2 < sizeof kUnits) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%c", value, kUnits[unit]);
  return buf;
}

base::Result<std::string> systemDriveSpace() {
  auto du = platform::diskUsage(platform::systemVolume());
  if (!du) return base::fail(du.error());
  const std::uint64_t total = du->totalBytes;
  const auto usedPercent = total == 0 ? 0 : (du->usedBytes * 100 + total - 1) / total;
  return du->mount + " size " + humanBytes(total) + " used " + humanBytes(du->usedBytes) +
         " avail " + humanBytes(du->availableBytes) + " use " + std::to_string(usedPercent) + "%\n";
}

base::Result<std::string> timeUp() {
  auto up = platform::timeSinceBoot();
  if (!up) return base::fail(up.error());
  const auto secs = static_cast<std::uint64_t>(up->count() / 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "up %" PRIu64 " days, %02u:%02u:%02u\n", secs / 86400,
                static_cast<unsigned>(secs / 3600 % 24), static_cast<unsigned>(secs / 60 % 60),
                static_cast<unsigned>(secs % 60));
  return std::string(buf);
}

// The line of a command, with the escalation check's refusal as its output when the check
// refuses the command's text (then nothing runs).
EvidenceLine screened(std::string_view program, const std::vector<std::string>& args,
                      bool& refused) {
  EvidenceLine line;
  line.Command = std::string(program);
  for (const auto& a : args) line.Command.append(" ").append(a);
  auto err = policy::RefuseEscalation(line.Command);
  refused = err.has_value();
  if (refused) {
    line.ExitCode = 1;
    line.Output = err->message();
  }
  return line;
}

EvidenceLine runBounded(std::string_view program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit, bool newestFirst) {
  bool refused = false;
  EvidenceLine line = screened(program, args, refused);
  if (refused) return line;
  // A fresh context: an interrupt does not cut the evidence short, the limit does. The runner
  // keeps the proposer's credentials and the model key out of the program's environment.
  const std::size_t keep = newestFirst ? kMaxNewestFirstRead : kMaxEvidenceOutput;
  auto res = exec::Run(base::Context::background(),
                       exec::RunSpec{.program = std::string(program),
                                     .args = args,
                                     .timeout = limit,
                                     .maxOutput = static_cast<std::int64_t>(keep)});
  line.ExitCode = res.ExitCode < 0 ? 1 : res.ExitCode;
  line.Output = std::move(res.Output);
  if (line.Output.size() > kMaxEvidenceOutput) line.Output.resize(kMaxEvidenceOutput);
  return line;
}

}  // namespace

const std::vector<EvidenceCommand>& posixEvidenceCommands() {
  static const std::vector<EvidenceCommand> commands = {
      {"df", {"-h", "/"}},
      {"uptime", {}},
      {"hostname", {}},
      {"tail", {"-n", "50", "/var/log/messages"}},
  };
  return commands;
}

const std::vector<EvidenceCommand>& windowsEvidenceCommands() {
  // fsutil needs an administrator and wmic is gone from current releases; systeminfo takes
  // seconds and asks the network. The two readings come from the system calls themselves.
  static const std::vector<EvidenceCommand> commands = {
      {.program = "free space of %SystemDrive% (GetDiskFreeSpaceExW)",
       .args = {},
       .reading = systemDriveSpace},
      {.program = "uptime (GetTickCount64)", .args = {}, .reading = timeUp},
      {.program = "hostname", .args = {}},
      {.program = "wevtutil",
       .args = {"qe", "System", "/c:50", "/rd:true", "/f:text"},
       .newestFirst = true},
  };
  return commands;
}

const std::vector<EvidenceCommand>& evidenceCommands() {
  return platform::hostOS() == "windows" ? windowsEvidenceCommands() : posixEvidenceCommands();
}

std::vector<EvidenceLine> GatherEvidence() {
  std::vector<EvidenceLine> lines;
  for (const auto& cmd : evidenceCommands()) lines.push_back(gatherOne(cmd));
  return lines;
}

EvidenceLine gatherOne(const EvidenceCommand& cmd, std::chrono::milliseconds limit) {
  const std::vector<std::string> args(cmd.args.begin(), cmd.args.end());
  if (cmd.reading == nullptr) return runBounded(cmd.program, args, limit, cmd.newestFirst);
  // A reading is a call on this machine's own state that returns at once: no time limit to
  // enforce, the output bound and the screen as for a program.
  bool refused = false;
  EvidenceLine line = screened(cmd.program, args, refused);
  if (refused) return line;
  auto text = cmd.reading();
  line.ExitCode = text ? 0 : 1;
  line.Output =
      exec::lastBytes(text ? std::move(*text) : text.error().message() + "\n", kMaxEvidenceOutput);
  return line;
}

EvidenceLine runAllowlisted(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
  return runBounded(program, args, limit, false);
}

base::Json evidenceJson(const EvidenceLine& line) {
  base::Json j = base::Json::object();
  j["command"] = line.Command;
  j["exitCode"] = line.ExitCode;
  j["output"] = line.Output;
  return j;
}

}  // namespace vorna::pi
