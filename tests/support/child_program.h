// Test support: the child program. The test executable itself is the program the tests start,
// on every system: started with kChildFlag it acts out the actions given after the flag before
// any test runs (see test_main.cpp). A copy of it with a script beside it (writeChildProgram)
// acts out the script instead, with the arguments it was called with: an entrypoint or a fake
// tool that a test names by path.
//
// The actions, one argument each ("verb" or "verb:parameter"), run in order:
//   out:T, err:T    write T to standard output or error; line:T writes T and a line feed
//   exit:N          exit with status N (what the system keeps of it)
//   env:NAME        print the variable's value, or "<unset>"
//   cwd             print the working directory
//   args            print every later argument, each ended by a null character, and exit
//   stdin           print "eof" when standard input is at its end, else "not eof"
//   sleep           sleep until killed
//   flood           write "y\n" until killed
//   big:N           write N times "x"
//   bytes:HEX       write the bytes given in hexadecimal ("00ff1b")
//   times:N         run the next action N times
//   touch:PATH      create PATH (empty)
//   lock:PATH       take platform::tryLockFile(PATH) and hold it until the process ends; print
//                   "locked", or "held" when another holder has it, or "error"
//   append:PATH=T   append T and a line feed to PATH
//   when:A=B        run the next action only when A equals B
//   when-file:PATH  run the next action only when PATH exists
//   signal:NAME     set the signal a ChildSignal waits for (its name())
//   spawn ... ;     start another child with the actions up to ";" and print its process id and a
//                   line feed; it writes to the null device
//   spawn-holding ... ;  the same, with this program's standard output and error, so that it
//                   holds the pipes this program writes to
//   fake-tool:NAME  act as a fake of the system tool NAME (see FakeSc in fake_sc.h)
//   stand-in-sh     act as the `sh` of workflow steps: for "-c SCRIPT" write SCRIPT exactly, then
//                   each VORNA_VAR_ entry of the environment (sorted) after a line feed, and
//                   exit with the status its last "exit N" names; else write "script PATH"
// and the system's own (child_program_posix.cpp, child_program_windows.cpp). In a script,
// "$1" to "$9" in a parameter stand for the arguments the program was called with ("" when
// missing). An unknown action exits with status 99.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace vorna::testing {

inline constexpr std::string_view kChildFlag = "--vorna-test-child";

// How long a test waits for something a child does before it counts as failed: a safety net
// only, never what a test expects to take.
inline constexpr std::chrono::milliseconds kChildSafetyLimit{30000};

// When this process was started as the child program, acts out its actions and exits; else
// returns. args are the program's arguments after its name (platform::programArguments).
void runChildIfAsked(const std::vector<std::string>& args);

// The test executable's own path.
const std::string& testProgram();

// The program and arguments that run the child with these actions.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
};
ChildCommand childCommand(std::vector<std::string> actions);
// The same as what platform::runProcess starts.
platform::ProcessSpec childProcess(std::vector<std::string> actions);

// A command line that exec::splitFields splits into these fields (none of them empty): for plain
// job steps. Text with control characters cannot be given in a step (the step screen refuses
// them).
std::string commandLine(const std::vector<std::string>& fields);

// The command line of childCommand(actions). Use line: for line feeds.
std::string childLine(const std::vector<std::string>& actions);

// name with the system's suffix for programs (".exe" on Windows) unless it has it already.
std::string programFileName(const std::string& name);

// Makes path (which should end in programFileName's suffix where the system needs one) a
// program file that acts out `script` with the arguments it is called with: a hard link to the
// test executable, or a copy where a link cannot be made, and the script beside it. Never
// change the mode of the file: it may be the test executable itself. Empty on success, else
// what failed.
std::string writeChildProgram(const std::string& path, const std::vector<std::string>& script);

// A signal that a child sets with the action signal:<name()> and a test waits for.
class ChildSignal {
 public:
  ChildSignal();
  ~ChildSignal();
  ChildSignal(const ChildSignal&) = delete;
  ChildSignal& operator=(const ChildSignal&) = delete;

  const std::string& name() const { return name_; }
  // The action that sets this signal.
  std::string action() const { return "signal:" + name_; }
  // Whether it was set, waiting at most `limit` for it.
  bool wait(std::chrono::milliseconds limit = kChildSafetyLimit) const;

 private:
  std::string name_;
  std::intptr_t handle_ = -1;
};

// Whether the process with this id has ended, waiting up to kChildSafetyLimit.
bool waitGone(std::int64_t pid);

// Whether the process with this id is running now.
bool isRunning(std::int64_t pid);

// How a program killed because its context ended reports: without an exit status, on POSIX as
// ended by a signal.
struct KilledStatus {
  bool signaled;
  std::optional<std::uint32_t> exitStatus;
  std::int64_t exitCode() const { return exitStatus ? static_cast<std::int64_t>(*exitStatus) : -1; }
};
KilledStatus killedStatus();
// How a program that another process ended reports: on POSIX ended by a signal; on Windows with
// the status it was terminated with, 1.
KilledStatus terminatedStatus();

// The environment entries a program needs to start at all, for a test that gives a program an
// environment of its own (empty on POSIX; the system root on Windows).
std::vector<std::string> startableEnvironment();

// The separator of the directories in PATH.
char pathListSeparator();

// Makes link a symbolic link to the directory target. Empty on success, else why it could not.
std::string linkDirectory(const std::string& target, const std::string& link);

// Points this process's standard error at a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path);
  ~StderrToFile();
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  bool ok() const { return saved_ != -1; }

 private:
  std::intptr_t saved_ = -1;
  std::intptr_t file_ = -1;
};

// For tests of what happens at a limit, which need a program to have done something before it:
// a loaded machine may take seconds just to start a program (under Wine above all). Runs
// `attempt(limit)` with a longer limit each time (300 ms, 3 s, then the safety limit) until it
// returns true, and returns the last limit; the test then checks that last attempt.
template <class Attempt>
std::chrono::milliseconds growingLimit(Attempt attempt) {
  for (auto limit : {std::chrono::milliseconds(300), std::chrono::milliseconds(3000)}) {
    if (attempt(limit)) return limit;
  }
  attempt(kChildSafetyLimit);
  return kChildSafetyLimit;
}

// growingLimit for a program that sets a signal once it did what the test needs before the
// limit: `run(limit, signal)` until the signal was set. The last run and its limit.
template <class Result>
struct PastLimit {
  Result result;
  std::chrono::milliseconds limit;
};
template <class Run>
auto runPastLimit(Run run) {
  using Result = decltype(run(std::chrono::milliseconds(), std::declval<const ChildSignal&>()));
  PastLimit<Result> last{};
  last.limit = growingLimit([&](std::chrono::milliseconds limit) {
    ChildSignal ready;
    last.result = run(limit, ready);
    return ready.wait(std::chrono::milliseconds(0));
  });
  return last;
}

// Arguments that any quoting between a program and the one it starts must carry through
// unchanged: every case the systems' parsing rules treat specially.
const std::vector<std::string>& trickyArguments();

}  // namespace vorna::testing
