// Local evidence: a few fixed read-only commands whose output goes with each proposal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
// How much of a newest-first program's output is read to keep its first kMaxEvidenceOutput
// bytes (the runner keeps the end of what it reads).
inline constexpr std::size_t kMaxNewestFirstRead = 64 * 1024;

// A reading taken in this process where no program gives it dependably: its text, or why it
// could not be taken.
using EvidenceReading = base::Result<std::string> (*)();

struct EvidenceCommand {
  std::string_view program;  // for a reading, the text that describes it as its command
  std::vector<std::string_view> args;
  EvidenceReading reading = nullptr;
  // The program writes the newest first: a long output keeps its first kMaxEvidenceOutput bytes
  // rather than its last.
  bool newestFirst = false;
};

// The commands, in the order they run, for this host's system: windowsEvidenceCommands() on
// Windows, posixEvidenceCommands() elsewhere. Each is a program and its arguments (no shell) or
// a reading.
const std::vector<EvidenceCommand>& evidenceCommands();
// df -h /, uptime, hostname, tail -n 50 /var/log/messages.
const std::vector<EvidenceCommand>& posixEvidenceCommands();
// Their counterparts: the free space of the system drive and the time since boot, read in this
// process (no program reports either dependably on every Windows); hostname; the System event
// log's last 50 entries, newest first, through wevtutil.
const std::vector<EvidenceCommand>& windowsEvidenceCommands();

// Runs evidenceCommands() one after another; one line each, in table order. Never fails.
std::vector<EvidenceLine> GatherEvidence();

// One entry of a table: a reading, or its program through runAllowlisted. A reading that fails
// has exit code 1 and its error as output; its output is bounded as a program's.
EvidenceLine gatherOne(const EvidenceCommand& cmd,
                       std::chrono::milliseconds limit = kEvidenceTimeout);

// Runs one command under `limit`, unless the escalation check refuses its line (exit code 1 and
// the refusal as output, nothing run). Exit code 0 on success, else the process's own (a
// negative one, or none, counts as 1). Thread-safe.
EvidenceLine runAllowlisted(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = kEvidenceTimeout);

// The line as the model sees it: {"command", "exitCode", "output"}.
base::Json evidenceJson(const EvidenceLine& line);

}  // namespace vorna::pi
