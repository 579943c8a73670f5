// The one launcher every module uses to start a program and wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace vorna::platform {

// What identifies a started program's process tree after this process is gone, so that a later
// run of the agent can end what is left of it (see endLeftoverTree). Zero and empty when the
// system cannot tell.
struct ProcessTree {
  std::int64_t group = 0;         // the process group, led by the program itself
  std::uint64_t leaderStart = 0;  // when the leader started, in the system's own units
  std::string boot{};             // the boot the tree belongs to
};

// What to start and how to connect it. The program gets standard input, output and error and no
// other descriptor or handle of this process.
struct ProcessSpec {
  // A path (absolute, or relative to `dir`), or a bare name that is looked up with `lookPath`
  // (never in the current directory).
  std::string program;
  // The arguments after the program name. No shell is involved: they reach the program as given.
  std::vector<std::string> args;
  // Working directory; empty means this process's own. A missing directory is a start failure.
  std::string dir;
  // "NAME=value" entries; nullopt inherits this process's environment as it is at the start.
  std::optional<std::vector<std::string>> env;
  // Standard output and standard error onto one pipe, so `output` interleaves them in the order
  // of writing. When false they are captured apart into `output` and `errorOutput`.
  bool combineOutput = true;
  // Send standard output and standard error to this process's standard error instead of
  // capturing them (for commands whose output is meant for the operator). Overrides
  // `combineOutput`.
  bool outputToStderr = false;
  // Keep at most the last this many bytes of each captured stream; 0 keeps everything. Reading
  // continues past the limit so the program never blocks on a full pipe.
  std::size_t maxOutputBytes = 0;
  // After the program exited, how long to wait for descendants that still hold its output pipes
  // open. When it passes, its process group is killed and reading stops.
  std::chrono::milliseconds drainWait{2000};
  // Called on the calling thread once the program runs, before its output is read, with what
  // identifies its tree; for a record that must outlive a crash of this process.
  std::function<void(const ProcessTree&)> onStarted{};
};

// How a run ended. A program that exited has an exit status; on POSIX one ended by a signal has
// none. A program killed by the run itself (on cancellation or at the deadline) has none on
// either system, so `exitCode()` reports it as -1. Windows has no signals: a program terminated
// from elsewhere exits with the status its terminator chose.
struct ProcessResult {
  // Whether the program was started. When false, `startError` says why and nothing else is set.
  bool started = false;
  std::string startError;
  // The status of a normal exit, as an unsigned 32-bit value.
  std::optional<std::uint32_t> exitStatus;
  // Ended by a signal, without an exit status (POSIX only). `exitStatus` is then empty.
  bool signaled = false;
  // The context ended while the program was running and its process group was killed.
  bool killed = false;
  // Captured text: both streams when combined, otherwise standard output.
  std::string output;
  // Standard error when captured apart.
  std::string errorOutput;
  // Bytes were dropped from the front of a captured stream because of `maxOutputBytes`.
  bool truncated = false;

  // The exit status, or -1 when the program was not started or has no exit status.
  std::int64_t exitCode() const { return exitStatus ? static_cast<std::int64_t>(*exitStatus) : -1; }
  // Started and exited with status 0.
  bool success() const { return exitStatus && *exitStatus == 0; }
};

// Starts spec.program and waits until it has exited and its output is drained. Standard input is
// the null device. The program runs in a process group of its own; when ctx ends (cancellation or
// deadline) the whole group is killed. The program never outlives this process: on Linux it is
// killed when this process dies (a Job Object does that on Windows). The child is always reaped.
// A context that has already ended starts nothing (`startError` is the context's error).
// Thread-safe: any number of calls may run at once.
ProcessResult runProcess(const base::Context& ctx, const ProcessSpec& spec);

// Ends what is left of a tree started by an earlier run of this program, when its leader is still
// the very process that was started (same boot, same start time); a process id that was reused
// since is never touched. True when something was ended.
bool endLeftoverTree(const ProcessTree& tree);

// From now on, every process tree runProcess starts ends when this process dies, however it dies
// (a kill included) and whatever the tree's processes did to stay (a background child, one that
// ignores the hang-up). On Windows every tree already lives in a Job Object that ends with this
// process: nothing to do. Elsewhere a small watchman process, started with the first tree, learns
// of each tree as it starts and ends, and ends those still running once this process is gone.
// Without it (it could not be started) a tree's leader still dies with this process, and the
// next start ends what is left while the leader lives.
void endTreesWithThisProcess();

// Waits until the process `pid` (not necessarily a child) has ended: true once it has, or when
// there is no such process; false when ctx ends first; an error when the process exists but
// cannot be watched. Polls on POSIX, where only a child could be waited for.
base::Result<bool> waitForExit(const base::Context& ctx, std::uint32_t pid);

// This process's environment as "NAME=value" entries, read now.
std::vector<std::string> environment();

// Keeps the values of the named variables from other processes of this user where the system
// allows it; the process itself still reads them (getEnv, environment). On Linux the values are
// moved out of the environment block that /proc/<pid>/environ shows, which is then wiped, and
// the process is made non-dumpable, so that processes of the same user can no longer read its
// memory or /proc files (root still can). Call it first thing, before any thread starts. Elsewhere
// it does nothing: on Windows processes of the same user may read the agent's memory whatever
// it does; run it as a service (LocalSystem) to keep them out.
void protectCredentials(std::span<const std::string_view> names);

// Whether two environment variable names name the same variable: compared exactly on POSIX,
// ignoring ASCII case on Windows.
bool sameEnvName(std::string_view a, std::string_view b);

// Sets NAME to value in env: replaces the first entry for that name (names compared by
// sameEnvName) and drops later duplicates, or appends a new entry.
void setEnvEntry(std::vector<std::string>& env, std::string_view name, std::string_view value);

// Removes every entry for name from env (names compared as setEnvEntry compares them).
void removeEnvEntries(std::vector<std::string>& env, std::string_view name);

}  // namespace vorna::platform
