// The service control manager's side of runService. StartServiceCtrlDispatcherW blocks the
// calling thread, which then runs the control handler, while the manager starts serviceMain on a
// thread of its own; both reach the running service through gRun, one service per process.
#include "platform/windows/service_windows.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/windows/win_util.h"

namespace vorna::platform {

namespace {

using windows::fromWide;
using windows::toWide;
using windows::winError;

// What one runService call shares with serviceMain and the control handler. Lives on the stack of
// runService, which returns only after the dispatcher has returned: the control handler runs on
// the dispatcher's thread, and serviceMain touches nothing here after reporting Stopped.
struct Run {
  std::wstring name;
  ServiceHandler handler;
  SERVICE_STATUS_HANDLE status = nullptr;
  ServiceChannel channel{[this](const ServiceStatus& s) { send(s, ServiceExit{}); }};
  base::MaybeError error;

  void send(const ServiceStatus& s, const ServiceExit& exit) const {
    SERVICE_STATUS st = windows::toServiceStatus(s, exit);
    ::SetServiceStatus(status, &st);
  }
};

std::atomic<Run*> gRun{nullptr};

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* run = static_cast<Run*>(context);
  const auto verdict = windows::controlVerdict(control);
  run->channel.deliver(verdict.control, control);
  return verdict.answer;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Run* run = gRun.load();
  if (run == nullptr) return;
  run->status = ::RegisterServiceCtrlHandlerExW(run->name.c_str(), controlHandler, run);
  if (run->status == nullptr) {
    run->error = winError("service: register the control handler", ::GetLastError());
    return;
  }
  // The first argument is the service's name.
  std::vector<std::string> args;
  for (DWORD i = 1; i < argc; ++i) args.push_back(fromWide(argv[i]));
  ServiceExit exit = run->handler(args, run->channel);
  run->channel.close();
  // The last use of run: once Stopped is reported the dispatcher may return and run be gone.
  run->send({.state = ServiceState::Stopped}, exit);
}

}  // namespace

namespace windows {

ControlVerdict controlVerdict(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return {ServiceControl::Stop, NO_ERROR};
    case SERVICE_CONTROL_SHUTDOWN:
      return {ServiceControl::Shutdown, NO_ERROR};
    case SERVICE_CONTROL_PRESHUTDOWN:
      return {ServiceControl::Preshutdown, NO_ERROR};
    case SERVICE_CONTROL_INTERROGATE:
      return {ServiceControl::Interrogate, NO_ERROR};
    default:
      return {ServiceControl::Other, ERROR_CALL_NOT_IMPLEMENTED};
  }
}

SERVICE_STATUS toServiceStatus(const ServiceStatus& s, const ServiceExit& exit) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (s.state) {
    case ServiceState::StartPending:
      st.dwCurrentState = SERVICE_START_PENDING;
      break;
    case ServiceState::Running:
      st.dwCurrentState = SERVICE_RUNNING;
      break;
    case ServiceState::StopPending:
      st.dwCurrentState = SERVICE_STOP_PENDING;
      break;
    case ServiceState::Stopped:
      st.dwCurrentState = SERVICE_STOPPED;
      break;
  }
  if (s.acceptStop) st.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
  if (s.acceptShutdown) st.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
  if (s.acceptPreshutdown) st.dwControlsAccepted |= SERVICE_ACCEPT_PRESHUTDOWN;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHintMs;
  if (exit.serviceSpecific && exit.code != 0) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exit.code;
  } else {
    st.dwWin32ExitCode = exit.serviceSpecific ? NO_ERROR : exit.code;
  }
  return st;
}

}  // namespace windows

base::MaybeError runService(std::string_view name, ServiceHandler handler) {
  Run run;
  run.name = toWide(name);
  run.handler = std::move(handler);
  Run* none = nullptr;
  if (!gRun.compare_exchange_strong(none, &run)) {
    return base::Error("service: a service already runs in this process");
  }
  std::wstring tableName = run.name;
  SERVICE_TABLE_ENTRYW table[] = {{tableName.data(), serviceMain}, {nullptr, nullptr}};
  base::MaybeError err;
  if (!::StartServiceCtrlDispatcherW(table)) {
    err = winError("service: connect to the service control manager", ::GetLastError());
  } else {
    err = run.error;
  }
  gRun.store(nullptr);
  return err;
}

}  // namespace vorna::platform
