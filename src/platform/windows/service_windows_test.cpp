// runService against the real service control manager: this test executable is registered as a
// service with sc.exe and started again by the manager with kServiceFlag, which makes it run the
// handler below (see kServiceRan) before any test runs.
#include "platform/windows/service_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/windows/win_util.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;
using base::Context;
using windows::fromWide;
using windows::Handle;
using windows::toWide;

constexpr wchar_t kServiceFlag[] = L"--vorna-service-test-service";
constexpr wchar_t kPlainFlag[] = L"--vorna-service-test-plain";
constexpr DWORD kSafetyMs = 60000;
// The exit code the test service ends with, as its own.
constexpr std::uint32_t kServiceExit = 42;

std::wstring selfPath() {
  std::wstring p(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size()));
  p.resize(n);
  return p;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The event the test service sets once it reports running. Global, since the manager may start
// the service in another session.
std::wstring runningEventName(const std::wstring& service) {
  return L"Global\\" + service + L"-running";
}

const char* controlName(ServiceControl c) {
  switch (c) {
    case ServiceControl::Stop:
      return "stop";
    case ServiceControl::Shutdown:
      return "shutdown";
    case ServiceControl::Preshutdown:
      return "preshutdown";
    case ServiceControl::Interrogate:
      return "interrogate";
    case ServiceControl::Other:
      return "other";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// The service side: argv is {exe, kServiceFlag, name, dir}. Writes into dir "args" (its start
// arguments, each ended by a null character), "service" (what isWindowsService said), "requests"
// (one line per request taken: its name, the code for other, the state carried by interrogate,
// whose answer it reports), "nested" (what a second runService said), and after runService returned
// "returned" ("ok" or the error).
[[noreturn]] void runTestService(const std::vector<std::wstring>& argv) {
  if (argv.size() < 4) ::ExitProcess(90);
  const std::wstring name = argv[2];
  const std::filesystem::path dir = argv[3];
  auto err =
      runService(fromWide(name), [&](const std::vector<std::string>& args, ServiceChannel& ch) {
        ch.report({.state = ServiceState::StartPending});
        std::string joined;
        for (const auto& a : args) joined += a + '\0';
        writeFile(dir / L"args", joined);
        writeFile(dir / L"service", isWindowsService() ? "yes" : "no");
        auto nested = runService("vorna-nested", [](const std::vector<std::string>&,
                                                    ServiceChannel&) { return ServiceExit{}; });
        writeFile(dir / L"nested", nested ? nested->message() : "no error");
        ch.report({.state = ServiceState::Running,
                   .acceptStop = true,
                   .acceptShutdown = true,
                   .acceptPreshutdown = true});
        Handle running(::OpenEventW(EVENT_MODIFY_STATE, FALSE, runningEventName(name).c_str()));
        if (running.valid()) ::SetEvent(running.get());
        std::string log;
        while (auto r = ch.next(Context::background())) {
          log += controlName(r->control);
          if (r->control == ServiceControl::Other) log += " " + std::to_string(r->code);
          if (r->control == ServiceControl::Interrogate) {
            log += r->current.state == ServiceState::Running ? " running" : " not running";
            ch.report(r->current);
          }
          log += "\n";
          if (r->control == ServiceControl::Stop || r->control == ServiceControl::Shutdown) {
            ch.report({.state = ServiceState::StopPending});
            break;
          }
        }
        writeFile(dir / L"requests", log);
        return ServiceExit{.serviceSpecific = true, .code = kServiceExit};
      });
  writeFile(dir / L"returned", err ? err->message() : "ok");
  ::ExitProcess(0);
}

// Outside the manager: prints what runService says.
[[noreturn]] void runPlain() {
  auto err = runService("vorna-not-a-service", [](const std::vector<std::string>&,
                                                  ServiceChannel&) { return ServiceExit{}; });
  std::string text = err ? err->message() : "no error";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
              nullptr);
  ::ExitProcess(0);
}

[[maybe_unused]] const bool kServiceRan = [] {
  const wchar_t* line = ::GetCommandLineW();
  if (std::wcsstr(line, L"--vorna-service-test-") == nullptr) return false;
  auto argv = windows::splitCommandLine(line);
  if (argv.size() >= 2 && argv[1] == kServiceFlag) runTestService(argv);
  if (argv.size() >= 2 && argv[1] == kPlainFlag) runPlain();
  return false;
}();

// ---------------------------------------------------------------------------------------------
// The test side.

ProcessResult sc(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "sc.exe";
  spec.args = std::move(args);
  return runProcess(Context::background().withTimeout(60s), spec);
}

std::string describe(const ProcessResult& r) {
  return r.started ? "exit " + std::to_string(r.exitCode()) + (r.killed ? " (killed)" : "") + ": " +
                         r.output
                   : "not started: " + r.startError;
}

// A service of the manager, opened for the test's queries and controls.
class ServiceHandle {
 public:
  explicit ServiceHandle(const std::wstring& name)
      : scm_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)),
        svc_(scm_ ? ::OpenServiceW(
                        scm_, name.c_str(),
                        SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL)
                  : nullptr) {}
  ~ServiceHandle() {
    if (svc_) ::CloseServiceHandle(svc_);
    if (scm_) ::CloseServiceHandle(scm_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  bool valid() const { return svc_ != nullptr; }
  SERVICE_STATUS_PROCESS status() const {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    ::QueryServiceStatusEx(svc_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                           &need);
    return st;
  }
  // Sends a control and returns the error of the call (0 for success) and the status it answered.
  std::pair<DWORD, SERVICE_STATUS> control(DWORD code) const {
    SERVICE_STATUS st{};
    DWORD err = ::ControlService(svc_, code, &st) ? 0 : ::GetLastError();
    return {err, st};
  }

 private:
  SC_HANDLE scm_;
  SC_HANDLE svc_;
};

// What the control handler tells the manager: done for what the service acts on and for an
// interrogation, not implemented for everything else.
TEST(ServiceWindows, ControlVerdicts) {
  struct Case {
    DWORD code;
    ServiceControl control;
    DWORD answer;
  } cases[] = {
      {SERVICE_CONTROL_STOP, ServiceControl::Stop, NO_ERROR},
      {SERVICE_CONTROL_SHUTDOWN, ServiceControl::Shutdown, NO_ERROR},
      {SERVICE_CONTROL_PRESHUTDOWN, ServiceControl::Preshutdown, NO_ERROR},
      {SERVICE_CONTROL_INTERROGATE, ServiceControl::Interrogate, NO_ERROR},
      {SERVICE_CONTROL_PAUSE, ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_CONTINUE, ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PARAMCHANGE, ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_DEVICEEVENT, ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SESSIONCHANGE, ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED},
      {128, ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED},
      {255, ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    const auto v = windows::controlVerdict(c.code);
    EXPECT_EQ(v.control, c.control) << c.code;
    EXPECT_EQ(v.answer, c.answer) << c.code;
  }
}

// The status as SetServiceStatus receives it: accepted controls, progress, and the exit code,
// which is the service's own when not zero.
TEST(ServiceWindows, StatusReports) {
  struct Case {
    ServiceStatus status;
    ServiceExit exit;
    DWORD state, accepted, checkPoint, waitHint, win32Exit, specificExit;
  } cases[] = {
      {{.state = ServiceState::Running,
        .acceptStop = true,
        .acceptShutdown = true,
        .acceptPreshutdown = true},
       {},
       SERVICE_RUNNING,
       SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN,
       0,
       0,
       NO_ERROR,
       0},
      {{.state = ServiceState::StopPending, .checkPoint = 3, .waitHintMs = 10000},
       {},
       SERVICE_STOP_PENDING,
       0,
       3,
       10000,
       NO_ERROR,
       0},
      {{.state = ServiceState::Stopped},
       {.serviceSpecific = true, .code = 7},
       SERVICE_STOPPED,
       0,
       0,
       0,
       ERROR_SERVICE_SPECIFIC_ERROR,
       7},
      {{.state = ServiceState::Stopped},
       {.serviceSpecific = true, .code = 0},
       SERVICE_STOPPED,
       0,
       0,
       0,
       NO_ERROR,
       0},
      {{.state = ServiceState::Stopped},
       {.serviceSpecific = false, .code = ERROR_ACCESS_DENIED},
       SERVICE_STOPPED,
       0,
       0,
       0,
       ERROR_ACCESS_DENIED,
       0},
  };
  for (const auto& c : cases) {
    const SERVICE_STATUS st = windows::toServiceStatus(c.status, c.exit);
    SCOPED_TRACE(c.state);
    EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(st.dwCurrentState, c.state);
    EXPECT_EQ(st.dwControlsAccepted, c.accepted);
    EXPECT_EQ(st.dwCheckPoint, c.checkPoint);
    EXPECT_EQ(st.dwWaitHint, c.waitHint);
    EXPECT_EQ(st.dwWin32ExitCode, c.win32Exit);
    EXPECT_EQ(st.dwServiceSpecificExitCode, c.specificExit);
  }
}

TEST(ServiceWindows, OutsideTheManagerRunServiceFails) {
  ProcessSpec spec;
  spec.program = fromWide(selfPath());
  spec.args = {fromWide(kPlainFlag)};
  auto r = runProcess(Context::background().withTimeout(60s), spec);
  ASSERT_TRUE(r.success()) << describe(r);
  EXPECT_TRUE(r.output.starts_with("service: connect to the service control manager: "))
      << r.output;
}

TEST(ServiceWindows, RoundTripThroughTheManager) {
  static std::atomic<int> counter{0};
  const std::string name = "vorna-svc-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / toWide(name);
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::string name;
    std::filesystem::path dir;
    ~Cleanup() {
      sc({"stop", name});
      sc({"delete", name});
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{name, dir};

  Handle running(::CreateEventW(nullptr, TRUE, FALSE, runningEventName(toWide(name)).c_str()));
  ASSERT_TRUE(running.valid()) << windows::errorText(::GetLastError());

  const std::string binPath = "\"" + fromWide(selfPath()) + "\" " + fromWide(kServiceFlag) + " " +
                              name + " \"" + fromWide(dir.wstring()) + "\"";
  auto created = sc({"create", name, "binPath=", binPath});
  if (created.started && created.output.find("Access is denied") != std::string::npos) {
    GTEST_SKIP() << "creating a service needs administrator rights: " << created.output;
  }
  ASSERT_TRUE(created.success()) << describe(created);

  const std::vector<std::string> startArgs = {"first", "two words",
                                              "\xc3\xbc"
                                              "ber"};
  std::vector<std::string> start = {"start", name};
  start.insert(start.end(), startArgs.begin(), startArgs.end());
  auto started = sc(start);
  ASSERT_TRUE(started.success()) << describe(started);
  ASSERT_EQ(::WaitForSingleObject(running.get(), kSafetyMs), WAIT_OBJECT_0)
      << "the service never reported running";

  auto queried = sc({"query", name});
  ASSERT_TRUE(queried.success()) << describe(queried);
  EXPECT_NE(queried.output.find("RUNNING"), std::string::npos) << queried.output;

  ServiceHandle svc(toWide(name));
  ASSERT_TRUE(svc.valid()) << windows::errorText(::GetLastError());
  const SERVICE_STATUS_PROCESS st = svc.status();
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(st.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                               SERVICE_ACCEPT_PRESHUTDOWN));
  Handle process(::OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId));
  ASSERT_TRUE(process.valid()) << "service process " << st.dwProcessId << ": "
                               << windows::errorText(::GetLastError());

  // A request of the service's own, then an interrogation; both return once the control
  // handler has queued them, so they reach the handler in this order. The handler answers the
  // first as not implemented (ControlVerdicts); Wine's manager does not pass that on.
  auto [otherErr, otherSt] = svc.control(200);
  EXPECT_TRUE(otherErr == NO_ERROR || otherErr == ERROR_CALL_NOT_IMPLEMENTED)
      << windows::errorText(otherErr);
  auto [askErr, askSt] = svc.control(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(askErr, 0u) << windows::errorText(askErr);
  EXPECT_EQ(askSt.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  auto stopped = sc({"stop", name});
  ASSERT_TRUE(stopped.success()) << describe(stopped);
  ASSERT_EQ(::WaitForSingleObject(process.get(), kSafetyMs), WAIT_OBJECT_0)
      << "the service process did not end";

  const SERVICE_STATUS_PROCESS end = svc.status();
  EXPECT_EQ(end.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(end.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(end.dwServiceSpecificExitCode, kServiceExit);
  auto after = sc({"query", name});
  EXPECT_NE(after.output.find("STOPPED"), std::string::npos) << after.output;

  std::string wantArgs;
  for (const auto& a : startArgs) wantArgs += a + '\0';
  EXPECT_EQ(readFile(dir / L"args"), wantArgs);
  EXPECT_EQ(readFile(dir / L"requests"), "other 200\ninterrogate running\nstop\n");
  EXPECT_EQ(readFile(dir / L"returned"), "ok");
  EXPECT_EQ(readFile(dir / L"nested"), "service: a service already runs in this process");
  // What the existing detection says inside a real service (session 0, started by services.exe).
  EXPECT_EQ(readFile(dir / L"service"), "yes");

  auto deleted = sc({"delete", name});
  EXPECT_TRUE(deleted.success()) << describe(deleted);
}

}  // namespace
}  // namespace vorna::platform
