#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vorna::base {

namespace {
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's deadline and reason reachable
  std::optional<std::stop_callback<std::function<void()>>> onParentStop;

  void end(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

const Error& errCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  // The callback holds a weak reference so that a long-lived parent does not keep children alive.
  std::weak_ptr<State> weak = s;
  std::shared_ptr<State> parent = s_;
  s->onParentStop.emplace(parent->source.get_token(), std::function<void()>([weak, parent] {
                            if (auto c = weak.lock()) {
                              int why = parent->reason.load();
                              c->end(why == kLive ? kCanceled : why);
                            }
                          }));
  return Context(std::move(s));
}

Context Context::withCancel() const {
  return child(std::nullopt);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  return child(deadline);
}

Context Context::withTimeout(Duration timeout) const {
  return child(after(Clock::now(), timeout));
}

void Context::cancel() const {
  s_->end(kCanceled);
}

bool Context::done() const {
  return err().has_value();
}

MaybeError Context::err() const {
  int why = s_->reason.load();
  if (why == kCanceled) return errCanceled();
  if (why == kDeadline) return errDeadlineExceeded();
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    s_->end(kDeadline);
    return s_->reason.load() == kCanceled ? errCanceled() : errDeadlineExceeded();
  }
  return std::nullopt;
}

bool Context::deadlineExceeded() const {
  auto e = err();
  return e && is(*e, errDeadlineExceeded());
}

std::optional<Clock::time_point> Context::deadline() const {
  return s_->deadline;
}

std::stop_token Context::token() const {
  return s_->source.get_token();
}

Clock::time_point after(Clock::time_point t, Duration d) {
  if (d > Duration::zero() && t > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Duration::zero() && t < Clock::time_point::min() - d) return Clock::time_point::min();
  return t + d;
}

bool sleepFor(const Context& ctx, Duration d) {
  if (d < Duration(1)) return !ctx.done();
  auto until = after(Clock::now(), d);
  bool cut = false;
  if (auto dl = ctx.deadline(); dl && *dl < until) {
    until = *dl;
    cut = true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  bool stopped = cv.wait_until(lock, ctx.token(), until, [] { return false; });
  (void)stopped;
  if (ctx.token().stop_requested()) return false;
  if (cut) {
    ctx.err();  // records the deadline as the reason
    return false;
  }
  return true;
}

}  // namespace vorna::base
