// Host facts read from the operating system, for discovery. Each call reads the host afresh and
// never fails: what cannot be learned is empty or zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cap/cap.h"

namespace vorna::cap {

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

// The mounted file systems backed by a block device ("/dev/…" source) listed in a mounts table in
// the /proc/self/mounts format, each mount point once, with its size and use. Pseudo and memory
// file systems, read-only package images (squashfs) and mounts of single files are left out.
std::vector<Disk> mountedDisks(const std::string& mountsPath = "/proc/self/mounts");

// Whether systemd runs this host: its runtime directory exists.
bool systemdRunning(const std::string& marker);

}  // namespace vorna::cap
