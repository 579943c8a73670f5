// What CreateProcessW is given for a program: its command line and its environment block. Pure
// functions, defined in process_windows.cpp. Internal to platform/windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::platform::windows {

// The whole command line: the program name as the first field, then each argument quoted by
// quoteWindowsArgument (platform/quote.h). The parsers take the first field literally up to the
// next quote (backslashes are no escapes there), so it is put in quotes when it is empty or holds a
// space or a tab, and loses any double quote (no file name holds one).
std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// A Unicode environment block from "NAME=value" entries (UTF-8): each entry converted and ended
// by a null character, the block ended by one more. Sorted by name ignoring case, as Windows
// expects; entries with the same name keep their order. An entry is cut at an embedded null
// character; empty entries are left out (they would end the block early).
std::wstring environmentBlock(const std::vector<std::string>& env);

}  // namespace vorna::platform::windows
