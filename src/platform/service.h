// Running as a Windows service: the service control manager starts the program, delivers control
// requests (stop, shutdown, interrogate) and is told the service's state. The runner logic sees
// only this interface, so it runs the same against the real manager and against a test double
// (a ServiceChannel with a recording sink, fed requests by the test).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna::platform {

// The states the service reports while it runs. Stopped is reported by runService once the
// handler has returned, together with its exit code.
enum class ServiceState { StartPending, Running, StopPending, Stopped };

// One status report. While a state is pending, the manager expects the next report (a higher
// check point or another state) within the wait hint; zero for the settled states.
struct ServiceStatus {
  ServiceState state = ServiceState::StartPending;
  bool acceptStop = false;
  bool acceptShutdown = false;
  // The system's early notice of a shutdown: unlike the shutdown notice itself, it waits for the
  // service (up to the system's preshutdown limit) while stop pending is reported.
  bool acceptPreshutdown = false;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;

  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceControl {
  Stop,
  Shutdown,
  Preshutdown,
  // Asks for the current status: the handler answers by reporting `ServiceRequest::current`.
  Interrogate,
  // Any other request; the runner ignores it, and the manager is told it is not implemented.
  Other,
};

struct ServiceRequest {
  ServiceControl control = ServiceControl::Other;
  // The system's code of the request (kept for Other, which has no name here).
  std::uint32_t code = 0;
  // For Interrogate: the status last reported when the request arrived (start pending when
  // nothing was reported yet).
  ServiceStatus current{};

  bool operator==(const ServiceRequest&) const = default;
};

// How the handler ends. With `serviceSpecific` the code is the service's own; otherwise it is a
// system error code (0 for success).
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t code = 0;

  bool operator==(const ServiceExit&) const = default;
};

// The link between the platform and the handler: control requests flow in through a queue the
// handler waits on, status reports flow out to the platform's sink. Thread-safe.
class ServiceChannel {
 public:
  using Sink = std::function<void(const ServiceStatus&)>;

  explicit ServiceChannel(Sink sink) : sink_(std::move(sink)) {}
  ServiceChannel(const ServiceChannel&) = delete;
  ServiceChannel& operator=(const ServiceChannel&) = delete;

  // The handler's side.

  // Passes the status to the platform and remembers it as the current one. Reports are passed on
  // in the order of the calls; after close they are dropped.
  void report(const ServiceStatus& status);

  // The oldest request not yet taken, waiting for one to arrive. Nullopt when ctx ends first
  // (cancelled or past its deadline) or the channel is closed and empty. To wait for "a request
  // or something else", give a context that the something else cancels.
  std::optional<ServiceRequest> next(const base::Context& ctx);
  // As next(ctx), waiting at most `timeout`.
  std::optional<ServiceRequest> next(const base::Context& ctx, base::Duration timeout);
  // The oldest request if one is waiting, without waiting.
  std::optional<ServiceRequest> tryNext();

  // The platform's side.

  // Queues a request; an Interrogate request gets the current status. Never blocks on a report
  // in progress, so the system's control thread answers at once. Dropped after close.
  void deliver(ServiceControl control, std::uint32_t code = 0);

  // The status last reported (start pending when none was).
  ServiceStatus current() const;

  // Ends the channel once the handler has returned: later reports and requests are dropped and
  // waiters wake up with nullopt once the queue is empty.
  void close();

 private:
  std::optional<ServiceRequest> waitNext(const base::Context& ctx,
                                         std::optional<base::Clock::time_point> until);

  Sink sink_;
  // Held while a report is passed on, so that the sink sees reports one at a time and in order.
  // Never taken by deliver: the sink may wait on the system, which may be delivering a request.
  std::mutex reportMu_;
  mutable std::mutex mu_;
  std::condition_variable_any arrived_;
  std::deque<ServiceRequest> queue_;
  ServiceStatus current_{};
  bool closed_ = false;
};

// The service's body: given the arguments it was started with (UTF-8, the service name not
// included) and the channel, it reports its states and returns how it ended.
using ServiceHandler =
    std::function<ServiceExit(const std::vector<std::string>& args, ServiceChannel& channel)>;

// Connects this process to the service control manager as the service `name` and runs the
// handler on a thread of the system's. Returns once the handler has returned and Stopped was
// reported with its exit code. An error when the manager cannot be reached (the process was not
// started by it), when another service runs in this process already, and always on systems
// without services.
base::MaybeError runService(std::string_view name, ServiceHandler handler);

}  // namespace vorna::platform
