// Test support: a time seam that records every wait instead of waiting.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/sleeper.h"

namespace vorna::testing {

// Records every wait instead of waiting. Optionally ends a context after a number of waits.
class RecordingSleeper : public base::Sleeper {
 public:
  bool sleep(const base::Context& ctx, base::Duration d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      if (stopAfter_ > 0 && waits_.size() >= stopAfter_) hook = onStop_;
    }
    if (hook) hook();
    return !ctx.done();
  }
  double uniform() override { return 0.5; }  // jitter becomes exactly the interval

  // After n waits, call fn (typically cancelling the loop's context).
  void stopAfter(std::size_t n, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    stopAfter_ = n;
    onStop_ = std::move(fn);
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Duration> waits_;
  std::size_t stopAfter_ = 0;
  std::function<void()> onStop_;
};

}  // namespace vorna::testing
