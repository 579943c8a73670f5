// Test support: what the child program needs from the system it runs on. One implementation per
// system: child_program_posix.cpp and child_program_windows.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::testing::child {

// Writes s to standard output (1) or standard error (2) and flushes it.
void write(int stream, std::string_view s);

// Ends the process at once with the status, after what was written is flushed.
[[noreturn]] void exitProcess(std::uint32_t status);

// Starts the test executable again as a child with the actions; with `holding` it gets this
// program's standard output and error, else the null device. Its process id, or -1.
std::int64_t spawn(const std::vector<std::string>& actions, bool holding);

// Sets the signal of a ChildSignal by its name; false when there is no such signal.
bool setSignal(const std::string& name);

// Runs an action only this system has; false when verb is none of them.
bool runSystemAction(std::string_view verb, std::string_view param);

}  // namespace vorna::testing::child
