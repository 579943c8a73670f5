#include "platform/windows/signals_windows.h"

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "platform/signals.h"
#include "platform/windows/win_util.h"

namespace vorna::platform {

namespace {

// Made once and never closed: the system calls the handler on a thread of its own at any time,
// also while a SignalCancel is being destroyed, so what it touches must outlive every instance.
struct Shared {
  HANDLE signal = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // an event arrived
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);     // the SignalCancel is gone
  std::atomic<bool> active{false};
  std::atomic<bool> service{false};
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

namespace windows {

BOOL WINAPI consoleControlHandler(DWORD type) {
  Shared& s = shared();
  bool ending = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_LOGOFF_EVENT:
      // A service is told of every user's logoff; it is not its own end.
      if (s.service.load()) return s.active.load() ? TRUE : FALSE;
      ending = true;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ending = true;
      break;
    default:
      return FALSE;
  }
  if (!s.active.load()) return FALSE;
  ::SetEvent(s.signal);
  if (ending) ::WaitForSingleObject(s.done, kCloseGraceMs);
  return TRUE;
}

}  // namespace windows

struct SignalCancel::Impl {
  windows::Handle stop;
  bool installed = false;
  std::jthread watcher;
};

SignalCancel::SignalCancel(const base::Context& parent)
    : ctx_(parent.withCancel()), impl_(new Impl) {
  Shared& s = shared();
  impl_->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (s.signal == nullptr || s.done == nullptr || !impl_->stop.valid()) {
    return;  // without the events the console events keep their default action
  }
  ::ResetEvent(s.signal);  // an event for an earlier instance is not one for this one
  ::ResetEvent(s.done);
  s.service.store(isWindowsService());
  s.active.store(true);
  if (!::SetConsoleCtrlHandler(windows::consoleControlHandler, TRUE)) {
    s.active.store(false);
    return;
  }
  impl_->installed = true;
  HANDLE signal = s.signal;
  HANDLE stop = impl_->stop.get();
  base::Context ctx = ctx_;
  impl_->watcher = std::jthread([signal, stop, ctx] {
    HANDLE handles[2] = {stop, signal};
    DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) ctx.cancel();
  });
}

SignalCancel::~SignalCancel() {
  Shared& s = shared();
  if (impl_->stop.valid()) ::SetEvent(impl_->stop.get());
  if (impl_->watcher.joinable()) impl_->watcher.join();
  if (impl_->installed) {
    ::SetConsoleCtrlHandler(windows::consoleControlHandler, FALSE);
    s.active.store(false);
    // The clean-up is over: a handler holding a close event back may let the system go on.
    ::SetEvent(s.done);
  }
  delete impl_;
}

}  // namespace vorna::platform
