// Test support for the Windows build: tells when a context ends, through an event a test can wait
// on with a limit.
#pragma once

#include <windows.h>

#include <stop_token>

#include "base/context.h"
#include "platform/windows/win_util.h"
#include "support/child_program.h"

namespace vorna::testing {

// Destroyed only after whatever cancels the context is gone: removing a stop callback while it
// runs on another thread can hang forever with the libstdc++ of GCC 12 for mingw unless
// _GLIBCXX_USE_POSIX_SEMAPHORE is defined (a lost wake-up in its atomic wait).
class DoneWatch {
 public:
  explicit DoneWatch(const base::Context& ctx) : cb_(ctx.token(), Set{ev_.get()}) {}
  // Whether the context ended, waiting up to the safety limit.
  bool wait() const {
    return ::WaitForSingleObject(ev_.get(), static_cast<DWORD>(kChildSafetyLimit.count())) ==
           WAIT_OBJECT_0;
  }

 private:
  struct Set {
    HANDLE h;
    void operator()() const noexcept { ::SetEvent(h); }
  };
  platform::windows::Handle ev_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::stop_callback<Set> cb_;
};

}  // namespace vorna::testing
