// The command policy: no privilege escalation, and an optional allow-list of programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::policy {

// An error naming the first escalation phrase found anywhere in the line (case-insensitive, no
// tokenising), or none.
base::MaybeError RefuseEscalation(std::string_view line);

// None when the allow-list is empty or holds an entry with the command's base name; otherwise
// "command not allowed: %s" with that base name.
base::MaybeError AllowedCommands(const std::vector<std::string>& allowed, std::string_view command);

// The last element of a path: both "/" and "\" separate, trailing separators are ignored and a
// drive or share prefix is dropped. An empty text gives "."; only separators give "\".
std::string baseName(std::string_view path);

}  // namespace vorna::policy
