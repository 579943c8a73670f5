#include <windows.h>

#include <bit>

#include "platform/host.h"

namespace vorna::platform {

// This build exists for Windows on x86-64 only.
std::string hostOS() {
  return "windows";
}

std::string hostArch() {
  return "amd64";
}

std::int64_t usableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<std::uint64_t>(process));
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return static_cast<std::int64_t>(info.dwNumberOfProcessors);
}

// Discovery on Windows leaves the kernel, memory, uptime and disks to the capability overlay.
std::string kernelRelease() {
  return {};
}

std::int64_t totalMemoryMb() {
  return 0;
}

std::int64_t uptimeSeconds() {
  return 0;
}

std::vector<DiskUsage> localDisks() {
  return {};
}

}  // namespace vorna::platform
