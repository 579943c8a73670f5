// Cancellation contexts: a tree of cancellable scopes with optional deadlines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace vorna::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A handle to a cancellation scope. Copies share the scope. Cancelling a context cancels every
// context derived from it; a derived context never cancels its parent. Thread-safe.
class Context {
 public:
  // A root that is never cancelled unless `cancel` is called on it.
  static Context background();

  // A child that can be cancelled on its own.
  Context withCancel() const;
  // A child that also ends at the deadline (or the parent's, whichever is earlier).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Duration timeout) const;

  // Ends this context and its descendants with "context canceled". Only the first end counts.
  void cancel() const;

  // Whether the context has ended: cancelled, or its deadline has passed.
  bool done() const;
  // Why the context ended, or nullopt while it is live.
  MaybeError err() const;
  bool deadlineExceeded() const;
  std::optional<Clock::time_point> deadline() const;

  // Stop token fired on cancellation. A passing deadline does not fire it by itself; waiters
  // should also bound their wait with `deadline()` (as `sleepFor` does).
  std::stop_token token() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> s_;
};

// The errors a context ends with.
const Error& errCanceled();
const Error& errDeadlineExceeded();

// t + d, saturated at the ends of the clock instead of overflowing.
Clock::time_point after(Clock::time_point t, Duration d);

// Waits d or until ctx ends. True when the whole interval passed; false when the context ended
// first. An interval below one nanosecond does not wait and reports whether ctx is live.
bool sleepFor(const Context& ctx, Duration d);

}  // namespace vorna::base
