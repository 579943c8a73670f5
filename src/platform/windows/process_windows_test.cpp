// The Windows twins of process_test.cpp, and the tests of the console-event cancellation. The
// programs run are this test executable itself, started again with kChildFlag: it then acts out
// the actions given as its arguments (see runChild) before any test runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/signals_windows.h"
#include "platform/windows/win_util.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using windows::fromWide;
using windows::Handle;
using windows::toWide;

constexpr wchar_t kChildFlag[] = L"--vorna-process-test-child";
constexpr DWORD kSafetyMs = 30000;

// Tells when a context ends. Destroyed only after whatever cancels the context is gone: removing
// a stop callback while it runs on another thread can hang forever with the libstdc++ of GCC 12
// for mingw unless _GLIBCXX_USE_POSIX_SEMAPHORE is defined (a lost wake-up in its atomic wait).
class DoneWatch {
 public:
  explicit DoneWatch(const Context& ctx) : cb_(ctx.token(), Set{ev_.get()}) {}
  bool wait() const { return ::WaitForSingleObject(ev_.get(), kSafetyMs) == WAIT_OBJECT_0; }

 private:
  struct Set {
    HANDLE h;
    void operator()() const noexcept { ::SetEvent(h); }
  };
  Handle ev_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::stop_callback<Set> cb_;
};

std::wstring selfPath() {
  std::wstring p(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size()));
  p.resize(n);
  return p;
}

// ---------------------------------------------------------------------------------------------
// The child side.

void writeAll(HANDLE h, std::string_view s) {
  while (!s.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data(), static_cast<DWORD>(std::min<std::size_t>(s.size(), 65536)), &n,
                     nullptr)) {
      return;
    }
    s.remove_prefix(n);
  }
}

void out(std::string_view s) {
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), s);
}

// Starts this executable again with the given actions and prints its process id and a line
// feed. With `holding` it inherits our standard output and error, so it holds our pipes.
void spawn(const std::vector<std::wstring>& actions, bool holding) {
  std::wstring line = windows::quoteArgument(selfPath()) + L" " + kChildFlag;
  for (const auto& a : actions) line += L" " + windows::quoteArgument(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (holding) {
    for (DWORD std : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      ::SetHandleInformation(::GetStdHandle(std), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(selfPath().c_str(), line.data(), nullptr, nullptr, holding ? TRUE : FALSE,
                        0, nullptr, nullptr, &si, &pi)) {
    out("spawn failed " + std::to_string(::GetLastError()) + "\n");
    ::ExitProcess(97);
  }
  out(std::to_string(pi.dwProcessId) + "\n");
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

// Acts out argv[2...]: "out:T" and "err:T" write T to standard output or error; "exit:N" exits
// with N; "env:NAME" prints the variable or "<unset>"; "cwd" prints the working directory;
// "args" prints every later argument ended by a null character and exits; "stdin" prints "eof"
// when standard input is at its end; "sleep" sleeps forever; "flood" writes "y\n" forever;
// "big:N" writes N times "x"; "signal:NAME" sets the named event; "setevent:H" sets the event
// with the handle value H and prints "set" or "failed"; "spawn" and "spawn-holding" start a
// grandchild with the actions up to ";" (see spawn).
[[noreturn]] void runChild(const std::vector<std::wstring>& argv) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::wstring& a = argv[i];
    auto colon = a.find(L':');
    std::wstring verb = a.substr(0, colon);
    std::wstring param = colon == std::wstring::npos ? L"" : a.substr(colon + 1);
    if (verb == L"out") {
      out(fromWide(param));
    } else if (verb == L"err") {
      writeAll(err, fromWide(param));
    } else if (verb == L"exit") {
      ::ExitProcess(static_cast<UINT>(std::stoul(param)));
    } else if (verb == L"env") {
      wchar_t buf[32768];
      ::SetLastError(0);
      DWORD n = ::GetEnvironmentVariableW(param.c_str(), buf, 32768);
      out(n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "<unset>"
                                                               : fromWide(std::wstring(buf, n)));
    } else if (verb == L"cwd") {
      wchar_t buf[32768];
      DWORD n = ::GetCurrentDirectoryW(32768, buf);
      out(fromWide(std::wstring(buf, n)));
    } else if (verb == L"args") {
      for (++i; i < argv.size(); ++i) out(fromWide(argv[i]) + std::string(1, '\0'));
      ::ExitProcess(0);
    } else if (verb == L"stdin") {
      char c;
      DWORD n = 0;
      BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
      out(ok && n == 0 ? "eof" : "not eof");
    } else if (verb == L"sleep") {
      ::Sleep(INFINITE);
    } else if (verb == L"flood") {
      while (true) out("y\ny\ny\ny\n");
    } else if (verb == L"big") {
      std::size_t left = std::stoul(param);
      const std::string chunk(4096, 'x');
      while (left > 0) {
        std::size_t n = std::min(left, chunk.size());
        out(std::string_view(chunk).substr(0, n));
        left -= n;
      }
    } else if (verb == L"signal") {
      HANDLE ev = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, param.c_str());
      if (ev == nullptr || !::SetEvent(ev)) ::ExitProcess(98);
      ::CloseHandle(ev);
    } else if (verb == L"setevent") {
      auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(param)));
      out(::SetEvent(h) ? "set" : "failed");
    } else if (verb == L"console-event") {
      // A real console event, sent to every process of the console this program has (the
      // hidden one of its own that the launcher gives it): that is only this program.
      ::SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl-C is not ignored
      auto sc = std::make_unique<SignalCancel>(Context::background());
      DoneWatch done(sc->context());
      if (!::GenerateConsoleCtrlEvent(param == L"c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0)) {
        out("unsupported: " + windows::errorText(::GetLastError()));
      } else {
        out(done.wait() ? "cancelled" : "not cancelled");
      }
      sc.reset();
    } else if (verb == L"spawn" || verb == L"spawn-holding") {
      std::vector<std::wstring> actions;
      for (++i; i < argv.size() && argv[i] != L";"; ++i) actions.push_back(argv[i]);
      spawn(actions, verb == L"spawn-holding");
    } else {
      writeAll(err, "unknown action " + fromWide(a) + "\n");
      ::ExitProcess(99);
    }
  }
  ::ExitProcess(0);
}

// Before any test (and before GoogleTest sees the arguments): the child acts and exits.
[[maybe_unused]] const bool kChildRan = [] {
  const wchar_t* line = ::GetCommandLineW();
  if (std::wcsstr(line, kChildFlag) == nullptr) return false;
  auto argv = windows::splitCommandLine(line);
  if (argv.size() >= 2 && argv[1] == kChildFlag) runChild(argv);
  return false;
}();

// ---------------------------------------------------------------------------------------------
// The test side.

ProcessSpec child(std::vector<std::string> actions) {
  ProcessSpec spec;
  spec.program = fromWide(selfPath());
  spec.args = {fromWide(kChildFlag)};
  for (auto& a : actions) spec.args.push_back(std::move(a));
  return spec;
}

// A named event the test waits on and a child sets ("signal:NAME").
class NamedEvent {
 public:
  NamedEvent() {
    static std::atomic<int> counter{0};
    name_ = "vorna-wintest-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(counter.fetch_add(1));
    h_.reset(::CreateEventW(nullptr, TRUE, FALSE, toWide(name_).c_str()));
  }
  const std::string& name() const { return name_; }
  bool wait(DWORD ms = kSafetyMs) const {
    return ::WaitForSingleObject(h_.get(), ms) == WAIT_OBJECT_0;
  }

 private:
  std::string name_;
  Handle h_;
};

// Whether the process is gone, waiting up to the safety limit.
bool waitGone(DWORD pid) {
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h.valid()) return true;  // no such process any more
  return ::WaitForSingleObject(h.get(), kSafetyMs) == WAIT_OBJECT_0;
}

bool isRunning(DWORD pid) {
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return h.valid() && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vorna-wintest-" + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return fromWide(path_.wstring()); }
  std::string operator/(const std::string& rel) const {
    return fromWide((path_ / toWide(rel)).wstring());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The arguments that the quoting must carry through unchanged: every case the parsing rules
// treat specially.
const std::vector<std::wstring>& trickyArguments() {
  static const std::vector<std::wstring> args = {
      L"plain",
      L"",
      L"two words",
      L"tab\there",
      L"line\nfeed",
      L"\"",
      L"\"\"",
      L"say \"hi\"",
      L"trailing\\",
      L"trailing two\\\\",
      L"space then backslash \\",
      L"back\\\"quote",
      L"back\\\\\"quote",
      L"C:\\Program Files\\x\\",
      L"\\\\server\\share\\",
      L"a\\b\\c",
      L"*?<>|&^%PATH%",
      L"'single'",
      L"\u00fcber \u65e5\u672c \U0001F600",
      L"\\",
      L" ",
  };
  return args;
}

// ---------------------------------------------------------------------------------------------

TEST(WinCmdLine, QuotesAsTheParsersReadBack) {
  struct Case {
    std::wstring arg, quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"a\\b", L"a\\b"},          // backslashes alone are literal
      {L"a\\\\b\\", L"a\\\\b\\"},  // also at the end when nothing is quoted
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"trailing \\", L"\"trailing \\\\\""},  // doubled before the closing quote
      {L"b\\\"q", L"\"b\\\\\\\"q\""},          // 2n+1 before a quote
      {L"tab\t", L"\"tab\t\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::quoteArgument(c.arg), c.quoted) << fromWide(c.arg);
  }

  // The round trip: each argument alone, and all of them on one line.
  for (const auto& a : trickyArguments()) {
    auto back = windows::splitCommandLine(windows::commandLine(L"prog.exe", {a}));
    ASSERT_EQ(back.size(), 2u) << fromWide(a);
    EXPECT_EQ(back[1], a) << fromWide(a);
  }
  std::wstring program = L"C:\\Program Files\\Tool\\tool.exe";
  auto all = windows::splitCommandLine(windows::commandLine(program, trickyArguments()));
  ASSERT_EQ(all.size(), trickyArguments().size() + 1);
  EXPECT_EQ(all[0], program);
  for (std::size_t i = 0; i < trickyArguments().size(); ++i) {
    EXPECT_EQ(all[i + 1], trickyArguments()[i]) << i;
  }
}

TEST(WinCmdLine, EnvironmentBlockIsSortedAndEnded) {
  using namespace std::string_literals;
  EXPECT_EQ(windows::environmentBlock({}), L"\0\0"s);
  EXPECT_EQ(windows::environmentBlock({"b=2", "", "A=1", "=C:=C:\\x", "a=3", "c=x\0y"s}),
            L"=C:=C:\\x\0A=1\0a=3\0b=2\0c=x\0\0"s);
}

TEST(WinProcess, ReportsExitStatus) {
  for (std::uint32_t status : {0u, 3u, 255u, 0x80000000u, 0xC0000005u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(status);
    auto r = runProcess(Context::background(), child({"exit:" + std::to_string(status)}));
    ASSERT_TRUE(r.started) << r.startError;
    ASSERT_TRUE(r.exitStatus.has_value());
    EXPECT_EQ(*r.exitStatus, status);
    EXPECT_EQ(r.exitCode(), static_cast<std::int64_t>(status));  // large values stay positive
    EXPECT_EQ(r.success(), status == 0);
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.killed);
  }
}

TEST(WinProcess, ArgumentsReachTheProgramLiterally) {
  std::vector<std::string> actions = {"args"};
  std::string want;
  for (const auto& a : trickyArguments()) {
    actions.push_back(fromWide(a));
    want += fromWide(a) + std::string(1, '\0');
  }
  auto r = runProcess(Context::background(), child(actions));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.output, want);
}

TEST(WinProcess, CapturesCombinedOrSeparateOutput) {
  struct Case {
    bool combine;
    std::string output, errorOutput;
  } cases[] = {{true, "a\nb\nc\nd\ne", ""}, {false, "a\nc\ne", "b\nd\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combine);
    auto spec = child({"out:a\n", "err:b\n", "out:c\n", "err:d\n", "out:e", "exit:6"});
    spec.combineOutput = c.combine;
    auto r = runProcess(Context::background(), spec);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode(), 6);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errorOutput, c.errorOutput);
    EXPECT_FALSE(r.truncated);
  }
}

TEST(WinProcess, OutputCanGoToOurStandardError) {
  TempDir tmp;
  std::string file = tmp / "stderr.txt";
  {
    Handle h(::CreateFileW(toWide(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.valid());
    HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, h.get());
    auto spec = child({"out:out\n", "err:err\n", "exit:4"});
    spec.outputToStderr = true;
    auto r = runProcess(Context::background(), spec);
    ::SetStdHandle(STD_ERROR_HANDLE, saved);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode(), 4);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errorOutput, "");
  }
  std::ifstream in(tmp.path() / "stderr.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "out\nerr\n");
}

TEST(WinProcess, StandardInputIsNull) {
  auto r = runProcess(Context::background(), child({"stdin"}));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.output, "eof");
}

// An inheritable handle of this process (as a library may make one) does not reach the program.
TEST(WinProcess, OnlyTheStandardHandlesReachTheProgram) {
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Handle ev(::CreateEventW(&sa, TRUE, FALSE, nullptr));
  ASSERT_TRUE(ev.valid());
  auto value = std::to_string(reinterpret_cast<std::uintptr_t>(ev.get()));
  auto r = runProcess(Context::background(), child({"setevent:" + value}));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(::WaitForSingleObject(ev.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the handle reached the program";
}

TEST(WinProcess, InheritsOrReplacesTheEnvironment) {
  const std::string value = "inherited \xC3\xBC";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VORNA_WINTEST_X", toWide(value).c_str()));
  auto inherited =
      runProcess(Context::background(), child({"env:VORNA_WINTEST_X", "out:|", "env:Path"}));
  EXPECT_EQ(inherited.output, value + "|" + getEnv("PATH"));

  // Replaced under another spelling of the name: one entry is left, with the new value.
  auto env = environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "VORNA_WINTEST_X=" + value), env.end());
  EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                           [](const std::string& e) { return e.starts_with("="); }));
  setEnvEntry(env, "vorna_wintest_x", "replaced");
  auto spec = child({"env:VORNA_WINTEST_X"});
  spec.env = env;
  auto replaced = runProcess(Context::background(), spec);
  EXPECT_EQ(replaced.output, "replaced");

  // Given as a whole: nothing else is there, and lookups ignore case as always.
  spec = child({"env:vorna_given", "out:|", "env:VORNA_WINTEST_X", "out:|", "env:Z"});
  spec.env = std::vector<std::string>{"Z=last \xE6\x97\xA5", "VORNA_GIVEN=given value",
                                      "SystemRoot=" + getEnv("SystemRoot")};
  auto given = runProcess(Context::background(), spec);
  ASSERT_TRUE(given.started) << given.startError;
  EXPECT_EQ(given.output, "given value|<unset>|last \xE6\x97\xA5");
  ::SetEnvironmentVariableW(L"VORNA_WINTEST_X", nullptr);
}

TEST(WinProcess, EnvEntriesCompareNamesIgnoringCase) {
  std::vector<std::string> env = {"Path=1", "PATHEXT=2", "PATH=3", "b=4"};
  setEnvEntry(env, "PATH", "x=y");
  setEnvEntry(env, "B", "5");
  setEnvEntry(env, "new", "");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=x=y", "PATHEXT=2", "B=5", "new="}));
  removeEnvEntries(env, "path");
  EXPECT_EQ(env, (std::vector<std::string>{"PATHEXT=2", "B=5", "new="}));
}

TEST(WinProcess, RunsInTheGivenDirectory) {
  TempDir tmp;
  auto spec = child({"cwd"});
  spec.dir = tmp.str();
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(std::filesystem::equivalent(toWide(r.output), tmp.path())) << r.output;

  // A program with a directory part is taken from the working directory.
  std::filesystem::create_directories(tmp.path() / "sub");
  std::filesystem::copy_file(selfPath(), tmp.path() / "sub" / "tool.exe");
  ProcessSpec rel;
  rel.program = "sub\\tool.exe";
  rel.args = {fromWide(kChildFlag), "out:tool ran"};
  rel.dir = tmp.str();
  auto t = runProcess(Context::background(), rel);
  ASSERT_TRUE(t.started) << t.startError;
  EXPECT_EQ(t.output, "tool ran");
}

TEST(WinProcess, BareNameIsFoundOnPath) {
  ProcessSpec spec;
  spec.program = "cmd";
  spec.args = {"/c", "echo found& exit 7"};
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 7);
  EXPECT_EQ(r.output, "found\r\n");
}

TEST(WinProcess, StartFailures) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain.txt") << "not a program\n";
  const std::string self = fromWide(selfPath());
  struct Case {
    std::string program, dir, wantInError;
  } cases[] = {
      {"vorna-no-such-program-7f3a", "", "vorna-no-such-program-7f3a"},
      {tmp / "missing.exe", "", "missing.exe"},
      {tmp / "plain.txt", "", "plain.txt"},
      {self, tmp / "missing-dir", "chdir"},
      {self, tmp / "plain.txt", "chdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.dir);
    ProcessSpec spec;
    spec.program = c.program;
    spec.dir = c.dir;
    auto r = runProcess(Context::background(), spec);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.exitStatus.has_value());
    EXPECT_EQ(r.exitCode(), -1);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(lower(r.startError).find(lower(c.wantInError)), std::string::npos) << r.startError;
  }
}

TEST(WinProcess, EndedContextStartsNothing) {
  NamedEvent ran;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = runProcess(ctx, child({"signal:" + ran.name()}));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.startError, "context canceled");
  EXPECT_FALSE(ran.wait(0));
}

// The kill ends every process of the tree: the grandchild, which the program started and which
// no longer has anything to do with the program's pipes, too.
TEST(WinProcess, CancellationEndsTheWholeTree) {
  NamedEvent running;
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    running.wait();
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = runProcess(ctx, child({"spawn", "sleep", ";", "signal:" + running.name(), "sleep"}));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(r.killed);
  // What a terminated process reports on Windows: the code it was terminated with.
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.exitStatus, std::optional<std::uint32_t>(1));
  EXPECT_LT(took, 30s);
  DWORD grandchild = static_cast<DWORD>(std::strtoul(r.output.c_str(), nullptr, 10));
  ASSERT_GT(grandchild, 0u) << r.output;
  EXPECT_TRUE(waitGone(grandchild));
}

// Runs the actions under a deadline, then "signal:<event>" and `then`. A loaded machine may take
// a second or more to start a program (under Wine above all), so the deadline grows until the
// program signalled before it passed. Returns the run, its deadline and how long it took.
struct DeadlineRun {
  ProcessResult result;
  Context ctx = Context::background();
  Clock::duration limit{}, took{};
};
DeadlineRun runPastDeadline(std::vector<std::string> actions, std::string then,
                            std::size_t maxOutputBytes) {
  DeadlineRun run;
  for (auto limit : {1000ms, 3000ms, 9000ms}) {
    NamedEvent ready;
    auto spec = child(actions);
    spec.args.push_back("signal:" + ready.name());
    spec.args.push_back(then);
    spec.maxOutputBytes = maxOutputBytes;
    run.limit = limit;
    run.ctx = Context::background().withTimeout(limit);
    auto start = Clock::now();
    run.result = runProcess(run.ctx, spec);
    run.took = Clock::now() - start;
    if (ready.wait(0)) break;
  }
  return run;
}

TEST(WinProcess, DeadlineKillsAndKeepsOutputSoFar) {
  auto run = runPastDeadline({"out:before\n"}, "sleep", 0);
  const auto& r = run.result;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(run.ctx.deadlineExceeded());
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.output, "before\n");
  EXPECT_GE(run.took, run.limit);
  EXPECT_LT(run.took, 30s);

  // A program that never stops writing still ends at the deadline.
  auto flood = runPastDeadline({"out:y\ny\ny\n"}, "flood", 4);
  const auto& y = flood.result;
  ASSERT_TRUE(y.started) << y.startError;
  EXPECT_TRUE(y.killed);
  EXPECT_EQ(y.output, "y\ny\n");
  EXPECT_TRUE(y.truncated);
  EXPECT_LT(flood.took, 30s);
}

TEST(WinProcess, DescendantHoldingThePipeDoesNotHoldTheRun) {
  auto spec = child({"spawn-holding", "sleep", ";", "exit:0"});
  spec.drainWait = 200ms;
  auto start = Clock::now();
  auto r = runProcess(Context::background(), spec);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_FALSE(r.killed);
  EXPECT_LT(took, 30s);
  DWORD grandchild = static_cast<DWORD>(std::strtoul(r.output.c_str(), nullptr, 10));
  ASSERT_GT(grandchild, 0u) << r.output;
  EXPECT_TRUE(waitGone(grandchild));
}

TEST(WinProcess, KeepsTheLastBytesOfLargeOutput) {
  // Far more than a pipe holds, so the reader must keep draining while the child writes.
  const std::string xs(300000, 'x');
  struct Case {
    bool combine;
    std::size_t limit;
    std::string output, errorOutput;
    bool truncated;
  } cases[] = {
      {true, 10, "6789abcEND", "", true},
      {false, 10, "xxxxxxxEND", "3456789abc", true},
      {true, 0, xs + "0123456789abcEND", "", false},
      {false, 0, xs + "END", "0123456789abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "combine " << c.combine << ", limit " << c.limit);
    auto spec = child({"big:300000", "err:0123456789abc", "out:END"});
    spec.combineOutput = c.combine;
    spec.maxOutputBytes = c.limit;
    auto r = runProcess(Context::background(), spec);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.output.size(), c.output.size());
    EXPECT_TRUE(r.output == c.output)
        << r.output.substr(r.output.size() - std::min<std::size_t>(r.output.size(), 20));
    EXPECT_EQ(r.errorOutput, c.errorOutput);
    EXPECT_EQ(r.truncated, c.truncated);
  }
}

// Many runs at once, each with its own pipes and job.
TEST(WinProcess, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 5;
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &seen] {
        for (int i = 0; i < kRuns; ++i) {
          std::string tag = std::to_string(t) + "-" + std::to_string(i);
          auto r =
              runProcess(Context::background(), child({"out:" + tag, "exit:" + std::to_string(i)}));
          seen[t].push_back(r.output + "/" + std::to_string(r.exitCode()));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kRuns));
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(seen[t][i], std::to_string(t) + "-" + std::to_string(i) + "/" + std::to_string(i));
    }
  }
}

// A tree left by an earlier run is ended only while its leader is the very process that was
// started: another start time or another boot means the id now belongs to someone else.
TEST(WinLeftoverTree, EndedOnlyWhenTheLeaderIsTheSameProcess) {
  std::promise<ProcessTree> started;
  auto tree = started.get_future();
  ProcessResult res;
  ProcessSpec spec = child({"sleep"});
  spec.onStarted = [&](const ProcessTree& t) { started.set_value(t); };
  std::jthread run([&] { res = runProcess(Context::background(), spec); });
  ASSERT_EQ(tree.wait_for(30s), std::future_status::ready);
  const ProcessTree t = tree.get();
  ASSERT_GT(t.group, 0);
  ASSERT_NE(t.leaderStart, 0u);
  ASSERT_FALSE(t.boot.empty());
  // The creation time of the process, as the system reports it to anyone.
  {
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(t.group)));
    ASSERT_TRUE(h.valid());
    FILETIME c{}, e{}, k{}, u{};
    ASSERT_TRUE(::GetProcessTimes(h.get(), &c, &e, &k, &u));
    EXPECT_EQ(t.leaderStart,
              (static_cast<std::uint64_t>(c.dwHighDateTime) << 32) | c.dwLowDateTime);
  }

  ProcessTree later = t, earlier = t, otherBoot = t, unknown = t;
  later.leaderStart += 1;
  earlier.leaderStart -= 10'000'000;
  otherBoot.boot = "1";
  unknown.leaderStart = 0;
  for (const auto& wrong : {later, earlier, otherBoot, unknown, ProcessTree{}}) {
    EXPECT_FALSE(endLeftoverTree(wrong));
  }
  EXPECT_TRUE(isRunning(static_cast<DWORD>(t.group))) << "a mismatch must not touch the process";

  EXPECT_TRUE(endLeftoverTree(t));
  run.join();
  EXPECT_FALSE(res.killed);
  EXPECT_EQ(res.exitStatus, std::optional<std::uint32_t>(1));
  EXPECT_FALSE(endLeftoverTree(t)) << "nothing is left to end";
}

// ---------------------------------------------------------------------------------------------
// SignalCancel. Most events are delivered by calling the handler as the system does (on a
// thread of its own): close, logoff and shutdown cannot be sent at all, and Ctrl-C and
// Ctrl-Break only where GenerateConsoleCtrlEvent works (not under Wine; see the last test).

TEST(WinSignalCancel, ConsoleEventsCancelTheContext) {
  for (DWORD type : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(type);
    auto parent = Context::background().withCancel();
    auto sc = std::make_unique<SignalCancel>(parent);
    DoneWatch done(sc->context());
    EXPECT_FALSE(sc->context().done());
    EXPECT_EQ(windows::consoleControlHandler(type), TRUE);
    EXPECT_TRUE(done.wait());
    EXPECT_FALSE(parent.done()) << "the parent is not cancelled";
    sc.reset();  // its watcher thread, which cancelled, is gone before the DoneWatch
  }
  // Without a SignalCancel the events go on to the next handler (the default ends the process).
  EXPECT_EQ(windows::consoleControlHandler(CTRL_C_EVENT), FALSE);
  // Unknown events are never taken.
  SignalCancel sc(Context::background());
  EXPECT_EQ(windows::consoleControlHandler(0x1234), FALSE);
  EXPECT_FALSE(sc.context().done());
}

// For a close event the system ends the process when the handler returns: the handler holds it
// back until the program is done with its clean-up (the SignalCancel is destroyed).
TEST(WinSignalCancel, CloseEventWaitsForTheCleanUp) {
  for (DWORD type : {CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT, CTRL_LOGOFF_EVENT}) {
    SCOPED_TRACE(type);
    auto sc = std::make_unique<SignalCancel>(Context::background());
    std::atomic<bool> returned{false};
    auto start = Clock::now();
    auto handler = std::async(std::launch::async, [&] {
      BOOL r = windows::consoleControlHandler(type);
      returned = true;
      return r;
    });
    DoneWatch done(sc->context());
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(returned.load()) << "returned before the clean-up";
    sc.reset();
    ASSERT_EQ(handler.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(handler.get(), TRUE);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(windows::kCloseGraceMs));
  }
}

// Through the system, where it can send console events: Wine (8.0) cannot, it fails
// GenerateConsoleCtrlEvent with ERROR_INVALID_HANDLE in every console setup.
TEST(WinSignalCancel, RealConsoleEventsCancelTheContext) {
  for (std::string type : {"break", "c"}) {
    SCOPED_TRACE(type);
    auto r = runProcess(Context::background(), child({"console-event:" + type}));
    ASSERT_TRUE(r.started) << r.startError;
    if (r.output.starts_with("unsupported")) GTEST_SKIP() << r.output;
    EXPECT_EQ(r.output, "cancelled");
    EXPECT_EQ(r.exitCode(), 0);
  }
}

TEST(WinSignalCancel, CloseEventWaitIsBounded) {
  SignalCancel sc(Context::background());
  auto start = Clock::now();
  EXPECT_EQ(windows::consoleControlHandler(CTRL_CLOSE_EVENT), TRUE);
  auto took = Clock::now() - start;
  EXPECT_TRUE(sc.context().done());
  EXPECT_GE(took, std::chrono::milliseconds(windows::kCloseGraceMs - 100));
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace vorna::platform
