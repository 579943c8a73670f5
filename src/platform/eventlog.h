// The system's event log, where a service's start, stop and failure can be read on the host even
// when the service cannot reach anyone: on Windows the Application log, with the texts in a
// message table compiled into the program (windows/messages.mc). Systems without such a log do
// nothing and succeed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

enum class EventType { Information, Warning, Error };

// The message ids of the table; windows/messages.mc holds the texts under the same ids.
inline constexpr std::uint32_t kEventServiceStarted = 1;  // "Service started."
inline constexpr std::uint32_t kEventServiceStopped = 2;  // "Service stopped (exit code %1)."
inline constexpr std::uint32_t kEventServiceFailed = 3;   // "Service failed: %1"

// Registers `source` as an event source of the Application log whose texts are found in
// `messageFile` (the installed program). Needs administrator rights on Windows.
base::MaybeError registerEventSource(std::string_view source, std::string_view messageFile);
// Removes the registration; a source that is not registered is no error.
base::MaybeError removeEventSource(std::string_view source);
// Writes one event of `source` with the message `id` and its insertion strings (%1, %2, …), each
// cut to a bounded length. Thread-safe.
base::MaybeError writeEvent(std::string_view source, EventType type, std::uint32_t id,
                            const std::vector<std::string>& inserts);

}  // namespace vorna::platform
