// Facts about the machine, for capability discovery. Each call reads the host afresh and never
// fails: what cannot be learned is empty or zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vorna::platform
