// A personality under the Windows service control manager: when the manager started the program,
// the foreground work runs inside the service handler instead, reporting the service's states,
// until it ends by itself or the service is stopped.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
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

// The service handler's work: reports start pending, then running (accepting stop and shutdown),
// runs body on a thread of its own under a context only the manager's requests end, answers
// interrogations with the status they carry and ignores other requests. On stop or shutdown it
// reports stop pending and cancels body's context. Returns body's exit code, never
// service-specific.
platform::ServiceExit executeUntilStopped(platform::ServiceChannel& channel, const Body& body);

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
