#include <windows.h>

#include <bit>

#include "platform/host.h"
#include "platform/windows/win_util.h"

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

base::Result<DiskUsage> diskUsage(std::string_view path) {
  const std::string p(path);
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(windows::toWide(p).c_str(), &available, &total, &free)) {
    return base::fail(windows::winError("GetDiskFreeSpaceEx " + p, ::GetLastError()));
  }
  return DiskUsage{.mount = p,
                   .totalBytes = total.QuadPart,
                   .usedBytes = total.QuadPart - free.QuadPart,
                   .availableBytes = available.QuadPart};
}

std::string systemVolume() {
  // The drive of the Windows directory is the system drive by definition; the environment's
  // %SystemDrive% is only a copy that a caller could change.
  wchar_t dir[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH + 1);
  if (n >= 2 && n <= MAX_PATH && dir[1] == L':') {
    return windows::fromWide(std::wstring_view(dir, 2)) + "\\";
  }
  return "C:\\";
}

base::Result<std::chrono::milliseconds> timeSinceBoot() {
  // Milliseconds since the system started; unlike GetTickCount it does not wrap after 49 days.
  return std::chrono::milliseconds(static_cast<std::int64_t>(::GetTickCount64()));
}

}  // namespace vorna::platform
