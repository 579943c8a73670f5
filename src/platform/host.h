// Facts about the machine, for capability discovery, and readings of its present state. Each call
// reads the host afresh. The discovery facts never fail: what cannot be learned is empty or zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

// The operating system and processor architecture this agent runs on, in the names the
// middleware matches requirements against ("linux", "windows", "darwin"; "amd64", "arm64", "386",
// "arm"). Always the real host: an agent that claimed another system would accept jobs it
// cannot run.
std::string hostOS();
std::string hostArch();

// Logical processors this process may run on (its affinity mask, not the machine's total).
std::int64_t usableCpus();

// Kernel release; empty where the platform has no such notion.
std::string kernelRelease();

// Total memory in MiB and uptime in seconds; zero when unknown.
std::int64_t totalMemoryMb();
std::int64_t uptimeSeconds();

// One local file system that holds data, with its size and use in bytes. Space reserved for the
// administrator counts as neither used nor available, as df counts it.
struct DiskUsage {
  std::string mount;
  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t availableBytes = 0;
};

// The local disks, each mount point once. On POSIX these are the mounted file systems backed by a
// block device; pseudo and memory file systems, read-only package images and mounts of single
// files are left out.
std::vector<DiskUsage> localDisks();

// The use of the file system that holds path (named by `mount` as given); an error naming the
// path when the system cannot tell.
base::Result<DiskUsage> diskUsage(std::string_view path);

// The root of the volume the operating system runs from: "/" on POSIX; on Windows the system
// drive's root ("C:\\", the drive %SystemDrive% names), asked of the system rather than read from
// the environment.
std::string systemVolume();

// How long ago the system started; an error where the system cannot tell.
base::Result<std::chrono::milliseconds> timeSinceBoot();

}  // namespace vorna::platform
