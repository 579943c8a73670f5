// The part of the service interface that is the same on every system: the channel between the
// platform's control thread and the handler.
#include "platform/service.h"

namespace vorna::platform {

void ServiceChannel::report(const ServiceStatus& status) {
  std::lock_guard reporting(reportMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    current_ = status;
  }
  if (sink_) sink_(status);
}

void ServiceChannel::deliver(ServiceControl control, std::uint32_t code) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ServiceRequest r{.control = control, .code = code};
    if (control == ServiceControl::Interrogate) r.current = current_;
    queue_.push_back(r);
  }
  arrived_.notify_all();
}

ServiceStatus ServiceChannel::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void ServiceChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  arrived_.notify_all();
}

std::optional<ServiceRequest> ServiceChannel::tryNext() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  ServiceRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

std::optional<ServiceRequest> ServiceChannel::next(const base::Context& ctx) {
  return waitNext(ctx, std::nullopt);
}

std::optional<ServiceRequest> ServiceChannel::next(const base::Context& ctx,
                                                   base::Duration timeout) {
  return waitNext(ctx, base::after(base::Clock::now(), timeout));
}

std::optional<ServiceRequest> ServiceChannel::waitNext(
    const base::Context& ctx, std::optional<base::Clock::time_point> until) {
  // A context's deadline does not fire its stop token, so the wait ends at the earlier of the
  // two by itself.
  if (auto d = ctx.deadline(); d && (!until || *d < *until)) until = d;
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || closed_; };
  if (until) {
    // A timed wait may end a little early (Windows' timers count whole milliseconds, rounded
    // down); it goes on until the time has really passed.
    while (!arrived_.wait_until(lock, ctx.token(), *until, ready) &&
           !ctx.token().stop_requested() && base::Clock::now() < *until) {
    }
  } else {
    arrived_.wait(lock, ctx.token(), ready);
  }
  if (queue_.empty()) return std::nullopt;
  ServiceRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace vorna::platform
