// The console control handler behind SignalCancel on Windows. Internal to platform/windows; its
// own header so that tests can deliver an event as the system would.
#pragma once

#include <windows.h>

namespace vorna::platform::windows {

// What SetConsoleCtrlHandler is given while a SignalCancel exists. Ctrl-C, Ctrl-Break, close,
// logoff (not in a service, which gets it whenever any user logs off) and shutdown only signal
// the SignalCancel's watcher thread, which cancels its context. For close, logoff and shutdown
// the system ends the process as soon as the handler returns, so the handler then waits, up to
// kCloseGrace, until the SignalCancel is destroyed (the program's clean-up is done). TRUE when
// the event was taken; FALSE leaves it to the next handler (without a SignalCancel, or for an
// event it does not handle).
BOOL WINAPI consoleControlHandler(DWORD type);

// How long the handler holds a close, logoff or shutdown event back. Windows ends a process
// 5 seconds after a close event whatever its handler does.
inline constexpr DWORD kCloseGraceMs = 4500;

}  // namespace vorna::platform::windows
