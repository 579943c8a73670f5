// The command runner: splits a plain job step into a program and its arguments and runs it under
// a time limit. No shell is involved anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "exec/step.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vorna::exec {

// A split command line: the first field and the rest.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

// The fields of a line. Spaces, tabs and line feeds separate fields outside quotes; '...' keeps
// everything literally; "..." and unquoted text take a backslash as an escape for the next
// character. An unterminated quote ends with the line; a trailing lone backslash is dropped.
// Invalid UTF-8 bytes become U+FFFD.
std::vector<std::string> splitFields(std::string_view line);

// The program and arguments of a line; the error "empty command" when it has no field.
base::Result<CommandLine> Command(std::string_view line);

// The output a step keeps: its last 4096 bytes.
inline constexpr std::int64_t kMaxOutput = 4096;

// One program to run.
struct RunSpec {
  std::string id{};   // the caller's label, copied into the result
  std::string dir{};  // working directory; empty: this process's own
  std::string program{};
  std::vector<std::string> args{};
  base::Duration timeout{};
  std::int64_t maxOutput = kMaxOutput;  // bytes of output kept, from the end
  // Told what identifies the program's process tree once it runs (platform::runProcess).
  std::function<void(const platform::ProcessTree&)> onStarted{};
};

// The agent's own credentials, which a program it runs never sees in its environment.
inline constexpr std::array<std::string_view, 5> kCredentialVariables = {
    "VORNA_AGENT_TOKEN", "VORNA_AGENT_SECRET", "VORNA_ENROLL_TOKEN", "VORNA_AI_API_KEY",
    "OPENROUTER_API_KEY"};

// This process's environment without kCredentialVariables: what every program run gets.
std::vector<std::string> childEnvironment();

// The file program names, checked along its whole path (platform::checkTrustedPath), for the
// caller to start from the result while it holds it: from dir (empty: this process's directory)
// down when the file lies below dir, which is where other local users may have put something
// (a shared working directory); else, for an absolute program or one that climbs out of dir,
// from its own directory down: that directory is the place the operator chose by naming it, and
// the directories above it are the host's (on Windows C:\ and Program Files belong to accounts
// the agent does not count as trusted owners). With the executable extensions the host adds when
// there is such a file. A missing file gives an error for which platform::isNotFound holds.
base::Result<platform::TrustedFile> trustedProgram(std::string_view dir, std::string_view program);

// Runs spec.program with its arguments in spec.dir with childEnvironment(), null standard
// input and both output streams captured together. The run ends at `timeout` from now or when
// ctx ends, whichever is first; the process group is then killed. A timeout of zero or less
// reports a time-out without starting anything. Output beyond `maxOutput` bytes is dropped from
// the front (a negative limit counts as 0). A relative program with a directory part ("./x") runs
// only when trustedProgram passes it, and then from the file it checked; else nothing starts, the
// exit code is -1 and the output is "not run: " and the reason (a missing file still reads as a
// program that could not be started: -1 and no output). Never fails: every failure is
// folded into the result. Thread-safe.
// The result: ID is spec.id; ExitCode is 0 on success, the exit status as an unsigned 32-bit
// value, or -1 when the program could not be started, had no exit status (it was ended by a
// signal, as on cancellation on POSIX) or timed out (a program killed on cancellation on Windows
// reports the status of its termination, 1); Output is standard output and standard error in
// order of writing, last bytes kept; DurationMs covers the whole call; TimedOut says the run's own
// deadline passed.
StepResult Run(const base::Context& ctx, const RunSpec& spec);

}  // namespace vorna::exec
