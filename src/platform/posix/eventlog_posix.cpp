// POSIX systems have no event log of this kind; the service's events exist only on Windows.
#include "platform/eventlog.h"

namespace vorna::platform {

base::MaybeError registerEventSource(std::string_view, std::string_view) {
  return std::nullopt;
}

base::MaybeError removeEventSource(std::string_view) {
  return std::nullopt;
}

base::MaybeError writeEvent(std::string_view, EventType, std::uint32_t,
                            const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace vorna::platform
