// What only the Windows launcher has: command lines, exit statuses beyond a byte, handles,
// environment names that ignore case, process creation times, and the console-event
// cancellation. The contract both systems share is in ../process_test.cpp; the programs run are
// the test executable itself as the child program (support/child_program.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/quote.h"
#include "platform/signals.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/signals_windows.h"
#include "platform/windows/win_util.h"
#include "support/child_program.h"
#include "support/done_watch_windows.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using testing::childProcess;
using testing::DoneWatch;
using windows::fromWide;
using windows::Handle;
using windows::toWide;

std::vector<std::wstring> trickyArguments() {
  std::vector<std::wstring> args;
  for (const auto& a : testing::trickyArguments()) args.push_back(toWide(a));
  return args;
}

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
    EXPECT_EQ(quoteWindowsArgument(std::wstring_view(c.arg)), c.quoted) << fromWide(c.arg);
  }

  // The round trip: each argument alone, and all of them on one line.
  const auto tricky = trickyArguments();
  for (const auto& a : tricky) {
    auto back = windows::splitCommandLine(windows::commandLine(L"prog.exe", {a}));
    ASSERT_EQ(back.size(), 2u) << fromWide(a);
    EXPECT_EQ(back[1], a) << fromWide(a);
  }
  std::wstring program = L"C:\\Program Files\\Tool\\tool.exe";
  auto all = windows::splitCommandLine(windows::commandLine(program, tricky));
  ASSERT_EQ(all.size(), tricky.size() + 1);
  EXPECT_EQ(all[0], program);
  for (std::size_t i = 0; i < tricky.size(); ++i) {
    EXPECT_EQ(all[i + 1], tricky[i]) << i;
  }
}

TEST(WinCmdLine, EnvironmentBlockIsSortedAndEnded) {
  using namespace std::string_literals;
  EXPECT_EQ(windows::environmentBlock({}), L"\0\0"s);
  EXPECT_EQ(windows::environmentBlock({"b=2", "", "A=1", "=C:=C:\\x", "a=3", "c=x\0y"s}),
            L"=C:=C:\\x\0A=1\0a=3\0b=2\0c=x\0\0"s);
}

// Exit statuses are 32 bits wide here, and large values stay positive.
TEST(WinProcess, ReportsLargeExitStatuses) {
  for (std::uint32_t status : {0x80000000u, 0xC0000005u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(status);
    auto r = runProcess(Context::background(), childProcess({"exit:" + std::to_string(status)}));
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitStatus, std::optional<std::uint32_t>(status));
    EXPECT_EQ(r.exitCode(), static_cast<std::int64_t>(status));
    EXPECT_FALSE(r.success());
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.killed);
  }
}

// Batch files are never started, however they are named: Windows would run them through cmd.exe,
// which reads their arguments again by rules no quoting satisfies. Started explicitly through
// cmd.exe /c, as the refusal advises, the same file runs, which shows that it would have.
TEST(WinProcess, BatchFilesAreRefused) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::filesystem::create_directories(platform::fsPath(tmp / "bin"));
  const std::string ran = tmp / "ran";
  const std::string body = "@echo off\r\necho ran>>\"" + ran + "\"\r\n";
  testing::writeText(tmp / "bin/tool.cmd", body);
  testing::writeText(tmp / "bin/old.bat", body);
  env.set("PATH", tmp / "bin").unset("PATHEXT");
  struct Case {
    std::string program, dir, refused;
  } cases[] = {
      {"tool", "", tmp / "bin/tool.cmd"},  // found through the executable extensions
      {"tool.cmd", "", tmp / "bin/tool.cmd"},
      {"TOOL.CMD", "", tmp / "bin/TOOL.CMD"},
      {"old", "", tmp / "bin/old.bat"},
      {tmp / "bin/tool.cmd", "", tmp / "bin/tool.cmd"},
      {tmp / "bin/tool", "", tmp / "bin/tool.cmd"},
      {"bin\\Old.Bat", tmp.path(), tmp / "bin/Old.Bat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec spec;
    spec.program = c.program;
    spec.args = {"a&b"};
    spec.dir = c.dir;
    auto r = runProcess(Context::background(), spec);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exitCode(), -1);
    EXPECT_EQ(r.startError,
              "exec: " + c.refused +
                  ": batch files are not started: Windows runs them through cmd.exe, which reads "
                  "the arguments again by its own rules, where &, |, % and ^ can start other "
                  "commands; run \"cmd.exe /c ...\" explicitly if that is really wanted");
  }
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(ran)));

  ProcessSpec viaCmd;
  viaCmd.program = joinPath(getEnv("SystemRoot"), "System32\\cmd.exe");
  viaCmd.args = {"/c", tmp / "bin/tool.cmd"};
  auto r = runProcess(Context::background(), viaCmd);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode(), 0) << r.output;
  EXPECT_EQ(testing::readText(ran), "ran\r\n");
}

// Programs are to show no dialog box on a crash or a failed open, which would hold the step until
// its time limit with nobody to close it. They inherit this process's error mode (Wine gives a
// child a mode of its own, so the mode set for them is checked here).
TEST(WinProcess, ProgramsInheritAModeWithoutErrorDialogs) {
  auto r = runProcess(Context::background(), childProcess({"exit:0"}));
  ASSERT_TRUE(r.started) << r.startError;
  const UINT quiet = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  EXPECT_EQ(::GetErrorMode() & quiet, quiet);
}

// An inheritable handle of this process (as a library may make one) does not reach the program.
TEST(WinProcess, OnlyTheStandardHandlesReachTheProgram) {
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Handle ev(::CreateEventW(&sa, TRUE, FALSE, nullptr));
  ASSERT_TRUE(ev.valid());
  auto value = std::to_string(reinterpret_cast<std::uintptr_t>(ev.get()));
  auto r = runProcess(Context::background(), childProcess({"setevent:" + value}));
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(::WaitForSingleObject(ev.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the handle reached the program";
}

// Environment names ignore case: a replacement under another spelling leaves one entry, and a
// program given an environment finds its names in any spelling. The entries of the drives'
// working directories ("=C:=...") are not part of it.
TEST(WinProcess, EnvironmentNamesIgnoreCase) {
  const std::string value = "inherited \xC3\xBC";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VORNA_WINTEST_X", toWide(value).c_str()));
  auto env = environment();
  EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                           [](const std::string& e) { return e.starts_with("="); }));
  setEnvEntry(env, "vorna_wintest_x", "replaced");
  const auto named = [](const std::string& e) {
    std::string name = e.substr(0, e.find('='));
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    return name == "VORNA_WINTEST_X";
  };
  EXPECT_EQ(std::count_if(env.begin(), env.end(), named), 1);
  auto spec = childProcess({"env:VORNA_WINTEST_X"});
  spec.env = env;
  EXPECT_EQ(runProcess(Context::background(), spec).output, "replaced");

  spec = childProcess({"env:vorna_given"});
  spec.env = testing::startableEnvironment();
  spec.env->push_back("VORNA_GIVEN=given value");
  EXPECT_EQ(runProcess(Context::background(), spec).output, "given value");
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

// What identifies a tree's leader is the creation time of the process, as the system reports it
// to anyone.
TEST(WinLeftoverTree, LeaderStartIsTheCreationTime) {
  std::promise<ProcessTree> started;
  auto tree = started.get_future();
  ProcessSpec spec = childProcess({"sleep"});
  spec.onStarted = [&](const ProcessTree& t) { started.set_value(t); };
  auto ctx = Context::background().withCancel();
  std::jthread run([&] { runProcess(ctx, spec); });
  ASSERT_EQ(tree.wait_for(30s), std::future_status::ready);
  const ProcessTree t = tree.get();
  {
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(t.group)));
    ASSERT_TRUE(h.valid());
    FILETIME c{}, e{}, k{}, u{};
    ASSERT_TRUE(::GetProcessTimes(h.get(), &c, &e, &k, &u));
    EXPECT_EQ(t.leaderStart,
              (static_cast<std::uint64_t>(c.dwHighDateTime) << 32) | c.dwLowDateTime);
  }
  ctx.cancel();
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
    auto r = runProcess(Context::background(), childProcess({"console-event:" + type}));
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
