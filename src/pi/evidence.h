// Local evidence: a few fixed read-only commands whose output goes with each proposal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vorna::pi {

// One command run on this host.
struct EvidenceLine {
  std::string Command{};      // the program and its arguments joined by single spaces
  std::int64_t ExitCode = 0;  // 1 when it could not be started or was refused
  // Standard output and standard error together, at most their last kMaxEvidenceOutput bytes.
  std::string Output{};
};

inline constexpr std::size_t kMaxEvidenceOutput = 4096;
// Counted from the start of each command, whatever the cycle's context says.
inline constexpr std::chrono::seconds kEvidenceTimeout{10};

struct EvidenceCommand {
  std::string_view program;
  std::vector<std::string_view> args;
};

// The commands, in the order they run. Each is a program and its arguments; no shell.
const std::vector<EvidenceCommand>& evidenceCommands();

// Runs evidenceCommands() one after another; one line each, in table order. Never fails.
std::vector<EvidenceLine> GatherEvidence();

// Runs one command under `limit`, unless the escalation check refuses its line (exit code 1 and
// the refusal as output, nothing run). Exit code 0 on success, else the process's own (a
// negative one, or none, counts as 1). Thread-safe.
EvidenceLine runAllowlisted(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = kEvidenceTimeout);

// The line as the model sees it: {"command", "exitCode", "output"}.
base::Json evidenceJson(const EvidenceLine& line);

}  // namespace vorna::pi
