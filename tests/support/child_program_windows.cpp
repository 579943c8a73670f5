// The child program's Windows half: handle writes, ExitProcess, CreateProcessW, and a named event
// for ChildSignal.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/win_util.h"
#include "support/child_program.h"
#include "support/child_program_os.h"
#include "support/done_watch_windows.h"

namespace vorna::testing {

using platform::windows::fromWide;
using platform::windows::Handle;
using platform::windows::toWide;

namespace child {

// Goes to the handle without a buffer, in pieces of at most 65536 bytes: 200000 bytes take three
// full pieces and one of 3392. A failed write, as when the reader has closed its pipe, ends it
// silently.
void write(int stream, std::string_view s) {
  HANDLE h = ::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  while (!s.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(s.size(), 65536));
    if (!::WriteFile(h, s.data(), chunk, &n, nullptr)) return;
    s.remove_prefix(n);
  }
}

// Windows keeps all 32 bits of the status, so 256 stays 256 here.
void exitProcess(std::uint32_t status) {
  ::ExitProcess(status);
}

std::int64_t spawn(const std::vector<std::string>& actions, bool holding) {
  const std::wstring self = toWide(testProgram());
  std::vector<std::wstring> args = {toWide(kChildFlag)};
  for (const auto& a : actions) args.push_back(toWide(a));
  // CreateProcessW takes one command line, not a list, and may write into it, so line must be a
  // string that can be changed.
  std::wstring line = platform::windows::commandLine(self, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (holding) {
    // Naming the handles in si is not enough: the child can use them only if they are marked
    // inheritable and CreateProcessW is told to pass handles on.
    for (DWORD std : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      ::SetHandleInformation(::GetStdHandle(std), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, holding ? TRUE : FALSE, 0,
                        nullptr, nullptr, &si, &pi)) {
    return -1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Closing both handles does not end the child; the caller follows it by its id.
  return pi.dwProcessId;
}

// Opens an existing event and does not create one, so a name without a living ChildSignal gives
// false.
bool setSignal(const std::string& name) {
  Handle ev(::OpenEventW(EVENT_MODIFY_STATE, FALSE, toWide(name).c_str()));
  return ev.valid() && ::SetEvent(ev.get());
}

bool runSystemAction(std::string_view verb, std::string_view param) {
  // An inherited handle has the same value in the child as in its parent, so a number passed as
  // text is enough to name it. The value is read as decimal.
  if (verb == "setevent") {
    // Sets the event with the handle value param: prints "set" or "failed".
    auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(std::string(param))));
    write(1, ::SetEvent(h) ? "set" : "failed");
    return true;
  }
  if (verb == "console-event") {
    // A real console event ("c" or "break"), sent to every process of the console this program
    // has (the hidden one of its own that the launcher gives it): that is only this program.
    // Prints "cancelled" when it cancelled a SignalCancel's context.
    ::SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl-C is not ignored
    // Must exist before the event is sent, since a console event that no handler takes ends the
    // program.
    auto sc = std::make_unique<platform::SignalCancel>(base::Context::background());
    DoneWatch done(sc->context());
    if (!::GenerateConsoleCtrlEvent(param == "c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0)) {
      write(1, "unsupported: " + platform::windows::errorText(::GetLastError()));
    } else {
      // The event is handled on another thread after the call above has returned, so the result
      // has to be waited for.
      write(1, done.wait() ? "cancelled" : "not cancelled");
    }
    // Destroyed by hand ahead of done, as DoneWatch requires; leaving the scope would destroy done
    // first.
    sc.reset();
    return true;
  }
  return false;
}

}  // namespace child

// The process id and the counter keep names apart between test processes and within one. The event
// is manual-reset: once set it stays set, however often it is waited for.
ChildSignal::ChildSignal() {
  static std::atomic<int> counter{0};
  name_ = "vorna-test-signal-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(counter.fetch_add(1));
  handle_ =
      reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, toWide(name_).c_str()));
}

ChildSignal::~ChildSignal() {
  // CreateEventW reports failure as null, so 0 means no event here, as does the initial -1. The
  // name disappears with the last open handle, and nothing is left to delete.
  if (handle_ > 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ChildSignal::wait(std::chrono::milliseconds limit) const {
  if (handle_ <= 0) return false;
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_),
                               static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// A process handle becomes signaled when its process ends. Holding it also keeps the id from being
// given to another process during the wait.
bool waitGone(std::int64_t pid) {
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return true;  // no such process any more
  return ::WaitForSingleObject(h.get(), static_cast<DWORD>(kChildSafetyLimit.count())) ==
         WAIT_OBJECT_0;
}

bool isRunning(std::int64_t pid) {
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // An ended process can still be opened while someone holds a handle to it, so opening it proves
  // nothing; only a wait that times out shows that it runs.
  return h.valid() && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

KilledStatus killedStatus() {
  return {.signaled = false, .exitStatus = std::nullopt};
}

std::string linkDirectory(const std::string& target, const std::string& link) {
  // The standard library here makes no links; the system call can, unprivileged where the
  // system allows it.
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // The system call takes the link first and the target second, the reverse of this function.
  if (::CreateSymbolicLinkW(toWide(link).c_str(), toWide(target).c_str(), flags)) return "";
  return platform::windows::errorText(::GetLastError());
}

KilledStatus terminatedStatus() {
  return {.signaled = false, .exitStatus = 1};
}

std::vector<std::string> startableEnvironment() {
  return {"SystemRoot=" + platform::getEnv("SystemRoot")};
}

char pathListSeparator() {
  return ';';
}

// The suffix is compared without regard to case but name keeps its spelling: "Tool.EXE" stays as
// it is, "tool" becomes "tool.exe". The cast to unsigned char is needed because tolower is
// undefined for other negative values.
std::string programFileName(const std::string& name) {
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.ends_with(".exe") ? name : name + ".exe";
}

StderrToFile::StderrToFile(const std::string& path) {
  // Sharing for reading lets a test open the file while standard error still points at it.
  HANDLE file = ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // This is the handle itself, not a duplicate, so the destructor puts it back and closes only
  // file_.
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_ERROR_HANDLE));
  file_ = reinterpret_cast<std::intptr_t>(file);
  ::SetStdHandle(STD_ERROR_HANDLE, file);
}

StderrToFile::~StderrToFile() {
  if (saved_ == -1) return;
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
  ::CloseHandle(reinterpret_cast<HANDLE>(file_));
}

}  // namespace vorna::testing
