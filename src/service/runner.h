// A personality under the Windows service control manager: when the manager started the program,
// the foreground work runs inside the service handler instead, reporting the service's states,
// until it ends by itself or the service is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/eventlog.h"
#include "platform/service.h"

namespace vorna::service {

// The service manager as the runner sees it; the platform's by default, a double in tests.
struct ServiceManager {
  std::function<bool()> isService;
  std::function<base::MaybeError(std::string_view name, platform::ServiceHandler handler)> run;
};
ServiceManager platformServiceManager();

// The foreground work: runs until ctx ends or it is done, and returns its exit code.
using Body = std::function<int(const base::Context& ctx)>;

// One entry for the system's event log: the message id of platform/eventlog.h, its type and its
// insertion strings.
struct ServiceEvent {
  platform::EventType type = platform::EventType::Information;
  std::uint32_t id = 0;
  std::vector<std::string> inserts{};

  bool operator==(const ServiceEvent&) const = default;
};
using EventSink = std::function<void(const ServiceEvent&)>;

// Writes events to the Application log under the source `name` (the service's name). A failed
// write is dropped: the log helps a diagnosis and never stops the service.
EventSink eventLogSink(std::string name);

// While the work winds down after a stop, the manager is told stop pending again and again, each
// time with the next check point, so that it keeps waiting instead of declaring the service hung.
// The hint must be longer than the interval.
inline constexpr std::chrono::milliseconds kStopWaitHint{10000};
inline constexpr std::chrono::milliseconds kStopReportInterval{2000};

struct RunHooks {
  // Where the start, stop and failure events go; nothing is written when empty.
  EventSink events{};
  // The text of the last error the work met, for the failure event; empty or unset when unknown.
  std::function<std::string()> lastError{};
  // Waits until `finished` ends, or at most the re-report interval: true when the work still
  // runs. Unset: waits kStopReportInterval.
  std::function<bool(const base::Context& finished)> waitStopping{};
};

// The service handler's work: reports start pending, then running (accepting stop, shutdown and
// preshutdown), runs body on a thread of its own under a context only the manager's requests
// end, answers interrogations with the status they carry and ignores other requests. On stop,
// shutdown or preshutdown it cancels body's context and reports stop pending with a wait hint and
// a check point counting up from 1 until body has returned. Writes the events: started once
// running; when body's exit code is not zero, failed with the last error (or the exit code);
// stopped with the exit code. Returns a non-zero exit code as service-specific, zero as success.
platform::ServiceExit executeUntilStopped(platform::ServiceChannel& channel, const Body& body,
                                          const RunHooks& hooks = {});

struct ServiceOutcome {
  int exitCode = 0;
  // False when the process is not a service: the caller runs in the foreground.
  bool handled = false;
};

// When this process is a service, runs handler as the service named `name` and returns 0, or 1
// after "service: <error>" on io.err when the manager cannot be reached.
ServiceOutcome runAsService(const ServiceManager& manager, std::string_view name,
                            const platform::ServiceHandler& handler, base::Io& io);

}  // namespace vorna::service
