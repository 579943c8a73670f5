#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/strings.h"
#include "platform/capture.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/quote.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/win_util.h"

namespace vorna::platform {

namespace windows {

std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring first;
  for (wchar_t c : program) {
    if (c != L'"') first += c;
  }
  std::wstring line;
  if (first.empty() || first.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + first + L"\"";
  } else {
    line = first;
  }
  for (const auto& a : args) {
    line += L' ';
    line += quoteWindowsArgument(std::wstring_view(a));
  }
  return line;
}

namespace {
// The name of an entry: up to the first '=' after its first character ("=C:=C:\\x" is named
// "=C:").
std::wstring_view entryName(std::wstring_view e) {
  auto eq = e.find(L'=', 1);
  return eq == std::wstring_view::npos ? e : e.substr(0, eq);
}
}  // namespace

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  entries.reserve(env.size());
  for (const auto& e : env) {
    std::wstring w = toWide(e);
    if (auto nul = w.find(L'\0'); nul != std::wstring::npos) w.resize(nul);
    if (!w.empty()) entries.push_back(std::move(w));
  }
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        auto na = entryName(a), nb = entryName(b);
        return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                      static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  // An empty block still needs its two null characters.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace windows

namespace {

using base::Clock;
using windows::fromWide;
using windows::Handle;
using windows::toWide;
using windows::winError;

// No dialog box for a crash, a missing disk or a file that cannot be opened: programs inherit
// this process's error mode, and such a box would hold a step, with nobody to close it, until its
// time limit. Set once, for this process too.
void quietErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                   SEM_NOOPENFILEERRORBOX);
  });
}

// The reading end of one output pipe, read with overlapped I/O so that one thread waits on the
// program, the context and both streams at once. At most one read is outstanding; `buf` and
// `ov` belong to it until it completed (or was cancelled and then completed).
struct Stream {
  Handle pipe;
  Handle event;  // manual reset, signalled when the outstanding read completes
  OVERLAPPED ov{};
  bool pending = false;
  Sink sink;
  char buf[65536];

  bool open() const { return pipe.valid(); }

  // Stops reading: an outstanding read is cancelled and waited for, so that the system no longer
  // writes into buf once this returns.
  void close() {
    if (pending) {
      ::CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      if (::GetOverlappedResult(pipe.get(), &ov, &n, TRUE) && n > 0) {
        sink.append(buf, n);
      }
      pending = false;
    }
    pipe.reset();
  }

  // Takes the result of the outstanding read once its event is signalled.
  void complete() {
    DWORD n = 0;
    BOOL ok = ::GetOverlappedResult(pipe.get(), &ov, &n, FALSE);
    if (!ok && ::GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending = false;
    if (ok) {
      sink.append(buf, n);
    } else {
      close();  // ERROR_BROKEN_PIPE: every writer is gone; any other error ends the stream too
    }
  }

  // Starts reads until one stays outstanding. Reads that finish at once are taken here, a bounded
  // number of them, so a program that writes without pause cannot keep the wait from noticing
  // the end of the context. True when data may still be waiting without a read outstanding.
  bool issue() {
    for (int i = 0; i < 16 && open() && !pending; ++i) {
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      if (::ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov)) {
        DWORD n = 0;
        if (::GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
          sink.append(buf, n);
          continue;
        }
        close();
        return false;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return false;
      }
      close();
      return false;
    }
    return open() && !pending;
  }
};

// A pipe for one captured stream: a named pipe (anonymous pipes cannot do overlapped I/O) whose
// server end we read and whose client end, opened for synchronous writes and inheritable, is
// what the program writes to. The name is unique on the machine; FIRST_PIPE_INSTANCE with a
// single instance makes sure the server end is ours, and the client end is opened at once.
bool makeOutputPipe(Stream& s, Handle& writeEnd, DWORD& err) {
  static std::atomic<unsigned long long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\vorna-out-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" +
                      std::to_wstring(::GetTickCount64());
  s.pipe.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!s.pipe.valid()) {
    err = ::GetLastError();
    return false;
  }
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  writeEnd.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &sa,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writeEnd.valid()) {
    err = ::GetLastError();
    return false;
  }
  s.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s.event.valid()) {
    err = ::GetLastError();
    return false;
  }
  // The client is connected already; this only moves the server end into its connected state.
  OVERLAPPED ov{};
  ov.hEvent = s.event.get();
  if (!::ConnectNamedPipe(s.pipe.get(), &ov)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_IO_PENDING) {
      DWORD n = 0;
      if (!::GetOverlappedResult(s.pipe.get(), &ov, &n, TRUE)) {
        err = ::GetLastError();
        return false;
      }
    } else if (e != ERROR_PIPE_CONNECTED) {
      err = e;
      return false;
    }
  }
  return true;
}

// The null device for standard input, inheritable.
Handle openNull(DWORD access) {
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::uint64_t fileTimeValue(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// When the process was created, in 100-nanosecond units since 1601; 0 when it cannot be read.
std::uint64_t processStartTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return fileTimeValue(created);
}

// What the kernel reports as the time of day, the boot time among it (NtQuerySystemInformation,
// SystemTimeOfDayInformation).
struct TimeOfDay {
  LARGE_INTEGER bootTime;
  LARGE_INTEGER currentTime;
  LARGE_INTEGER timeZoneBias;
  ULONG timeZoneId;
  ULONG reserved;
  ULONGLONG bootTimeBias;
  ULONGLONG sleepTimeBias;
};

// The boot this process runs in: the time the system started, in seconds since 1601. The
// kernel moves its boot time along when the clock is set and keeps the sum of those moves as
// the bias, so their difference stays the same for the whole boot. Without that call, the
// current time less the time since boot, rounded to ten seconds so that it stays stable.
std::string bootId() {
  using QueryFn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  static const std::string id = [] {
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
      if (FARPROC proc = ::GetProcAddress(ntdll, "NtQuerySystemInformation")) {
        QueryFn query;
        static_assert(sizeof query == sizeof proc);
        std::memcpy(&query, &proc, sizeof query);
        TimeOfDay tod{};
        ULONG len = 0;
        constexpr int kSystemTimeOfDayInformation = 3;
        if (query(kSystemTimeOfDayInformation, &tod, sizeof tod, &len) >= 0 &&
            tod.bootTime.QuadPart > 0) {
          auto boot = static_cast<std::uint64_t>(tod.bootTime.QuadPart) - tod.bootTimeBias;
          return std::to_string(boot / 10'000'000);
        }
      }
    }
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    std::uint64_t secs = fileTimeValue(now) / 10'000'000 - ::GetTickCount64() / 1000;
    return std::to_string(secs / 10 * 10);
  }();
  return id;
}

DWORD waitTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
  long long ms = (ns + 999999) / 1000000;  // round up so the wake is never early
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Cancellation fires the stop token from another thread; the event wakes the wait.
struct EventSetter {
  HANDLE event = nullptr;
  void operator()() const noexcept { ::SetEvent(event); }
};

// Frees a process-thread attribute list made by InitializeProcThreadAttributeList.
struct AttributeList {
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

// One run of a program: `start` creates it, each `waitRound` waits on it once, `finish`
// collects its status. The outcome goes into the result given at construction.
class Child {
 public:
  Child(const base::Context& ctx, const ProcessSpec& spec, ProcessResult& res)
      : ctx_(ctx), spec_(spec), res_(res) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    out_->close();
    err_->close();
    // Whatever is left of the tree ends with the job (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
  }

  // Resolves the program, checks the directory, makes the pipes and the job and creates the
  // process in it. False, with startError set, when nothing was started.
  bool start();
  // Notices the exit, the end of the context and the end of the drain wait, then waits for the
  // next of them or for output and reads it. False once there is nothing left to wait for.
  bool waitRound();
  // Ends the tree if the program may still run, waits for the program and takes its status.
  void finish();

 private:
  bool fail(std::string why) {
    res_.startError = std::move(why);
    return false;
  }
  bool failCode(std::string_view what, DWORD code) { return fail(winError(what, code).message()); }
  bool resolve();
  bool makeJob();
  bool create(HANDLE out, HANDLE err);
  void killTree();

  const base::Context& ctx_;
  const ProcessSpec& spec_;
  ProcessResult& res_;
  std::string path_;
  bool capture_ = false;
  bool separate_ = false;
  // On the heap: each holds its read buffer.
  std::unique_ptr<Stream> out_ = std::make_unique<Stream>();
  std::unique_ptr<Stream> err_ = std::make_unique<Stream>();
  Handle job_;
  Handle process_;
  Handle wake_;
  // Declared after the wake event so that it is gone before the event closes.
  std::optional<std::stop_callback<EventSetter>> onStop_;
  bool exited_ = false;
  bool treeKilled_ = false;
  Clock::time_point drainUntil_{};
};

bool Child::start() {
  if (auto e = ctx_.err()) return fail(e->message());
  if (!resolve()) return false;

  capture_ = !spec_.outputToStderr;
  separate_ = capture_ && !spec_.combineOutput;
  out_->sink = {.text = &res_.output, .limit = spec_.maxOutputBytes, .truncated = &res_.truncated};
  err_->sink = {
      .text = &res_.errorOutput, .limit = spec_.maxOutputBytes, .truncated = &res_.truncated};
  Handle outW, errW;
  DWORD code = 0;
  if (capture_ && !makeOutputPipe(*out_, outW, code)) return failCode("pipe", code);
  if (separate_ && !makeOutputPipe(*err_, errW, code)) return failCode("pipe", code);
  if (!capture_) {
    // This process's standard error, as an inheritable handle of our own; the null device when
    // there is none (no console, nothing redirected).
    HANDLE own = ::GetStdHandle(STD_ERROR_HANDLE);
    HANDLE dup = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      outW.reset(dup);
    } else {
      outW = openNull(GENERIC_WRITE);
      if (!outW.valid()) return failCode("open NUL", ::GetLastError());
    }
  }
  if (!makeJob()) return false;
  wake_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake_.valid()) return failCode("CreateEvent", ::GetLastError());

  bool ok = create(outW.get(), separate_ ? errW.get() : outW.get());
  // The program has its copies; ours must go so that the end of the pipe arrives when the
  // program's side closes.
  outW.reset();
  errW.reset();
  if (!ok) return false;
  res_.started = true;
  onStop_.emplace(ctx_.token(), EventSetter{.event = wake_.get()});
  if (spec_.onStarted) {
    spec_.onStarted(ProcessTree{.group = static_cast<std::int64_t>(::GetProcessId(process_.get())),
                                .leaderStart = processStartTime(process_.get()),
                                .boot = bootId()});
  }
  return true;
}

// A bare name is found on PATH (never in the current directory); a name with a directory part is
// taken relative to the working directory. A batch file found either way is refused (isBatchFile).
// A missing working directory is named as such here; creating the process would report it as if the
// program were missing.
bool Child::resolve() {
  const bool bare = !hasDirectoryPart(spec_.program);
  if (bare) {
    auto found = lookPath(spec_.program);
    if (!found) return fail(found.error().message());
    path_ = *found;
  }
  if (!spec_.dir.empty()) {
    DWORD attrs = ::GetFileAttributesW(toWide(spec_.dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return failCode("chdir " + spec_.dir, ::GetLastError());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return failCode("chdir " + spec_.dir, ERROR_DIRECTORY);
    }
  }
  if (!bare) {
    auto found = resolveProgram(spec_.program, spec_.dir);
    if (!found) return fail(found.error().message());
    path_ = *found;
  }
  if (isBatchFile(path_)) {
    return fail("exec: " + path_ +
                ": batch files are not started: Windows runs them through cmd.exe, which reads the "
                "arguments again by its own rules, where &, |, % and ^ can start other commands; "
                "run \"cmd.exe /c ...\" explicitly if that is really wanted");
  }
  return true;
}

// The job the program and all its descendants run in: closing its handle (ours, not
// inheritable, so only this process holds it) ends every process in it, also when this process
// dies.
bool Child::makeJob() {
  job_.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!job_.valid()) return failCode("CreateJobObject", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return failCode("SetInformationJobObject", ::GetLastError());
  }
  return true;
}

// Creates the program suspended, with exactly the three standard handles to inherit (a handle
// list, so that no other inheritable handle of this process reaches it, whichever thread made
// it), puts it into the job before any of its code runs, and lets it run.
bool Child::create(HANDLE out, HANDLE err) {
  Handle in = openNull(GENERIC_READ);
  if (!in.valid()) return failCode("open NUL", ::GetLastError());

  HANDLE inherit[3] = {in.get(), out, nullptr};
  std::size_t nInherit = 2;
  if (err != out) inherit[nInherit++] = err;  // the list must not name a handle twice

  AttributeList attrs;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.storage = std::make_unique<char[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return failCode("InitializeProcThreadAttributeList", ::GetLastError());
  }
  attrs.list = list;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   nInherit * sizeof(HANDLE), nullptr, nullptr)) {
    return failCode("UpdateProcThreadAttribute", ::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;

  std::vector<std::wstring> wargs;
  wargs.reserve(spec_.args.size());
  for (const auto& a : spec_.args) wargs.push_back(toWide(a));
  std::wstring cmd = windows::commandLine(toWide(spec_.program), wargs);
  std::wstring app = toWide(path_);
  std::wstring dir = toWide(spec_.dir);
  std::wstring envBlock;
  if (spec_.env) envBlock = windows::environmentBlock(*spec_.env);

  // A console of its own without a window: the program is not reached by the console events of
  // this process (the agent cancels and ends the job instead), and no window pops up.
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NO_WINDOW;
  quietErrors();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                        spec_.env ? envBlock.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                        &si.StartupInfo, &pi)) {
    return failCode("CreateProcess " + path_, ::GetLastError());
  }
  process_.reset(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job_.get(), process_.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
    process_.reset();
    return failCode("AssignProcessToJobObject", e);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateJobObject(job_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
    process_.reset();
    return failCode("ResumeThread", e);
  }
  return true;
}

bool Child::waitRound() {
  if (!exited_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
    exited_ = true;
    drainUntil_ = Clock::now() + spec_.drainWait;
  }
  if (exited_ && !out_->open() && !err_->open()) return false;
  if (!treeKilled_ && ctx_.done()) {
    if (!exited_) res_.killed = true;
    killTree();
  }
  auto now = Clock::now();
  if (exited_ && now >= drainUntil_) {
    // Descendants still hold the pipes: stop them and stop reading.
    killTree();
    out_->close();
    err_->close();
    return false;
  }

  bool more = out_->issue();
  more = err_->issue() || more;

  HANDLE handles[4];
  DWORD n = 0;
  if (out_->pending) handles[n++] = out_->event.get();
  if (err_->pending) handles[n++] = err_->event.get();
  if (!exited_) handles[n++] = process_.get();
  // Once the tree is killed the event has done its job; waiting on it again would spin.
  if (!treeKilled_) handles[n++] = wake_.get();
  // Nothing to wait on: a stream ended just now, or data is waiting; the next round goes on.
  if (n == 0) return true;

  DWORD timeout = INFINITE;
  auto bound = [&](Clock::time_point until) {
    timeout = std::min(timeout, waitTimeoutMs(now, until));
  };
  if (more) timeout = 0;
  if (exited_) bound(drainUntil_);
  if (!treeKilled_) {
    if (auto dl = ctx_.deadline()) bound(*dl);
  }
  DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, timeout);
  if (r == WAIT_FAILED) {
    // Waiting cannot fail with valid handles; should it, stop the program rather than hang.
    killTree();
    out_->close();
    err_->close();
    return false;
  }
  // Whatever of the reads completed, not only the first signalled handle, so that a stream that
  // never pauses cannot starve the other.
  for (Stream* s : {out_.get(), err_.get()}) {
    if (s->pending && ::WaitForSingleObject(s->event.get(), 0) == WAIT_OBJECT_0) s->complete();
  }
  return true;
}

void Child::killTree() {
  if (!treeKilled_) {
    ::TerminateJobObject(job_.get(), 1);
    // Should the job have failed us, at least the program itself.
    ::TerminateProcess(process_.get(), 1);
  }
  treeKilled_ = true;
}

void Child::finish() {
  if (!exited_) {
    // Only reached when waiting failed: the tree was killed, so the wait is short.
    killTree();
  }
  ::WaitForSingleObject(process_.get(), INFINITE);
  // A program this run killed has no status of its own, as one ended by a signal on POSIX. One
  // ended from elsewhere has the code it was terminated with: Windows cannot tell that apart from
  // an exit.
  DWORD code = 0;
  if (!res_.killed && ::GetExitCodeProcess(process_.get(), &code)) {
    res_.exitStatus = static_cast<std::uint32_t>(code);
  }
  out_->sink.trim();
  err_->sink.trim();
}

}  // namespace

ProcessResult runProcess(const base::Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  Child child(ctx, spec, res);
  if (!child.start()) return res;
  while (child.waitRound()) {
  }
  child.finish();
  return res;
}

bool endLeftoverTree(const ProcessTree& tree) {
  if (tree.group <= 0 || tree.group > static_cast<std::int64_t>(MAXDWORD) ||
      tree.leaderStart == 0 || tree.boot.empty()) {
    return false;
  }
  if (tree.boot != bootId()) return false;  // a reboot ended the tree, and ids start afresh
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                               FALSE, static_cast<DWORD>(tree.group)));
  if (!process.valid()) return false;
  if (processStartTime(process.get()) != tree.leaderStart) return false;
  // Already ended: its handle is only kept by someone who still looks at it.
  if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
  // Its descendants were in the job of the run that started it, which ended them when that run's
  // process died; the leader is what a job that did not take hold may have left.
  return ::TerminateProcess(process.get(), 1) != 0;
}

// Nothing to do: processes of the same user may open this one and read its memory, environment
// included, whatever it does to itself (see process.h).
void protectCredentials(std::span<const std::string_view>) {}

void endTreesWithThisProcess() {
  // Every tree runs in a Job Object whose only handle is ours, set to end its processes when the
  // last handle closes: the system does it when this process dies.
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    // "=C:=C:\\dir" and the like: the current directory of each drive, not variables.
    if (entry.front() != L'=') env.push_back(fromWide(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// Windows compares the names it is given ignoring ASCII case.
bool sameEnvName(std::string_view a, std::string_view b) {
  return base::asciiLower(a) == base::asciiLower(b);
}

base::Result<bool> waitForExit(const base::Context& ctx, std::uint32_t pid) {
  windows::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) {
    const DWORD err = ::GetLastError();
    // An id that names no process any more is refused as an invalid parameter.
    if (err == ERROR_INVALID_PARAMETER) return true;
    return base::fail(windows::winError("wait for process " + std::to_string(pid), err));
  }
  // Woken by cancellation through an event; the deadline bounds each wait.
  windows::Handle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelled.valid()) {
    return base::fail(windows::winError("wait for process: create event", ::GetLastError()));
  }
  std::stop_callback onCancel(ctx.token(), [&] { ::SetEvent(cancelled.get()); });
  const HANDLE handles[] = {process.get(), cancelled.get()};
  for (;;) {
    DWORD wait = INFINITE;
    if (const auto d = ctx.deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - base::Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
    }
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, wait);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_OBJECT_0 + 1) return false;
    if (r == WAIT_FAILED) {
      return base::fail(
          windows::winError("wait for process " + std::to_string(pid), ::GetLastError()));
    }
  }
}

}  // namespace vorna::platform
