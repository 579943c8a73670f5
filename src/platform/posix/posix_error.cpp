#include "platform/posix/posix_error.h"

#include <cerrno>
#include <system_error>

#include "platform/fs.h"

namespace vorna::platform::posix {

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

base::Error posixError(std::string_view context, int err) {
  std::string msg = std::string(context) + ": " + errnoText(err);
  if (err == ENOENT) return base::Error::withCause(std::move(msg), errNotFound());
  return base::Error(std::move(msg));
}

}  // namespace vorna::platform::posix
