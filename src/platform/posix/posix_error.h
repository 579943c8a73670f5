// How the POSIX implementations turn an errno value into an error text. Internal to platform/posix.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::platform::posix {

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int err);

// "context: <text of err>". ENOENT keeps platform::errNotFound() as its cause, so callers can
// tell a missing file from other failures with isNotFound.
base::Error posixError(std::string_view context, int err);

}  // namespace vorna::platform::posix
