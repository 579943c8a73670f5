// The time seam of every long wait (retries, back-off, heartbeat): tests replace it to check a
// schedule without waiting it out.
#pragma once

#include "base/context.h"
#include "base/random.h"

namespace vorna::base {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits d or until ctx ends; true when the whole interval passed (as sleepFor).
  virtual bool sleep(const Context& ctx, Duration d) { return sleepFor(ctx, d); }
  // A uniform number in [0, 1) for jitter.
  virtual double uniform() { return uniform01(); }
};

}  // namespace vorna::base
