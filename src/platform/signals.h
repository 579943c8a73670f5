// Interrupt and terminate signals as the cancellation of a context.
#pragma once

#include "base/context.h"

namespace vorna::platform {

// While alive, an interrupt or terminate signal cancels `context()`. The signals are watched by a
// thread of their own, never by work inside a signal handler. Only one may exist at a time.
class SignalCancel {
 public:
  explicit SignalCancel(const base::Context& parent);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  struct Impl;
  Impl* impl_;
};

}  // namespace vorna::platform
