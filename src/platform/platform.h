// Operating-system facts. One interface; the implementation for each platform lives in its own
// folder and is chosen by the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

// The value of an environment variable, read now; empty when unset.
std::string getEnv(std::string_view name);
// Whether the variable is set at all (even to an empty value).
bool hasEnv(std::string_view name);
// Sets or removes a variable of this process's environment, which the programs it starts
// inherit. False when the system refused (an empty name or one holding "=").
bool setEnv(std::string_view name, std::string_view value);
bool unsetEnv(std::string_view name);

// The host name as the operating system reports it.
base::Result<std::string> hostName();
// The name of the user running the process.
base::Result<std::string> userName();
// A short text that tells the user running the process from every other user of the machine,
// usable in a file name: the numeric user id on POSIX.
std::string userTag();
// The user's home directory; an error when it cannot be determined.
base::Result<std::string> homeDir();
// The user's cache directory (XDG rules on POSIX); an error when it cannot be determined.
base::Result<std::string> userCacheDir();
// The system's temporary directory.
std::string tempDir();
// The running program's own path.
base::Result<std::string> executablePath();
// The current working directory.
base::Result<std::string> currentDir();

// The path of an executable named `name`, searched on PATH (and with the executable extensions on
// platforms that have them). A name holding a separator is checked as given. The current directory
// is never searched implicitly: an empty PATH entry or "." does not count.
base::Result<std::string> lookPath(std::string_view name);

// The absolute, cleaned path of the executable that the process launcher starts for `program`
// with the working directory `dir` (empty: this process's own): a bare name is found on PATH as
// by lookPath, a name with a directory is taken relative to dir. Links are not followed. An
// error when there is no such executable.
base::Result<std::string> resolveProgram(std::string_view program, std::string_view dir);

// The program's arguments after its name, in UTF-8: argv as given on POSIX; on Windows read from
// the process's wide command line, since argv holds them in the legacy code page.
std::vector<std::string> programArguments(int argc, char** argv);

// Makes standard input, output and error pass bytes as they are: on Windows the C runtime's
// text mode would otherwise write a carriage return before every line feed. Called once at start.
void useBinaryStdio();

// Whether the stream (0 stdin, 1 stdout, 2 stderr) is a character device: a terminal, or a device
// such as the null device; not a file or a pipe. False when its status cannot be read.
bool isCharDevice(int fd);

// Keeps a socket of this process from being inherited by programs it starts (close-on-exec on
// POSIX; not inheritable on Windows). False when the system refused.
bool keepFromChildren(std::intptr_t socket);

// Whether the service control manager started this process (never on POSIX).
bool isWindowsService();

// Whether this build is the Windows one: for the few texts that name the system's own tools.
bool onWindows();

// The working directory of jobs when none is configured: "/tmp" on POSIX. On Windows "work"
// under stateDir, which is private: a "C:\\tmp" would mostly be missing, and where it exists any
// user may create and fill it.
std::string defaultWorkdir(std::string_view stateDir);

// The folder under which machine-wide configuration lives when the environment names none:
// "/etc" on POSIX, "C:\\ProgramData" on Windows.
std::string systemConfigRoot();

// Path helpers with the platform's separators: join two parts and clean the result (no doubled or
// trailing separators, "." and ".." resolved lexically).
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view p);
// Everything before the last separator: "." when there is none, the root for a path directly
// under it.
std::string dirName(std::string_view p);
// Whether p starts at a root ("/x"; "C:\\x" or "\\\\server\\x" on Windows).
bool isAbsolutePath(std::string_view p);
// Whether p holds a separator, so that it names a place rather than a name to look up ("./x").
bool hasDirectoryPart(std::string_view p);
// The absolute form of p relative to the current directory.
base::Result<std::string> absPath(std::string_view p);

}  // namespace vorna::platform
