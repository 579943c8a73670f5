// What the control handler makes of the system's control codes, apart from the handler so that
// tests can check it without a service manager.
#pragma once

#include <windows.h>

#include "platform/service.h"

namespace vorna::platform::windows {

struct ControlVerdict {
  // What the handler's channel receives.
  ServiceControl control = ServiceControl::Other;
  // What the handler returns to the manager: NO_ERROR for the controls the service acts on and
  // for interrogate, ERROR_CALL_NOT_IMPLEMENTED for every other.
  DWORD answer = ERROR_CALL_NOT_IMPLEMENTED;
};

ControlVerdict controlVerdict(DWORD control);

// The SERVICE_STATUS reported for status (exit counts only in the stopped state): a non-zero
// service-specific code as ERROR_SERVICE_SPECIFIC_ERROR with the code beside it, zero as NO_ERROR.
SERVICE_STATUS toServiceStatus(const ServiceStatus& status, const ServiceExit& exit);

}  // namespace vorna::platform::windows
