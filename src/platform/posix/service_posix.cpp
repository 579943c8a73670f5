// POSIX systems have no service control manager; the agent never asks for one there, since
// isWindowsService() is false.
#include "platform/service.h"

namespace vorna::platform {

base::MaybeError runService(std::string_view, ServiceHandler) {
  return base::Error("service: not supported on this system");
}

}  // namespace vorna::platform
