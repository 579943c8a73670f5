// Host facts in the shape the capability report gives them.
#pragma once

#include <string>
#include <vector>

#include "cap/cap.h"
#include "platform/host.h"

namespace vorna::cap {

// A disk as reported: size in GiB and the share in use, both rounded to two decimals.
Disk toDisk(const platform::DiskUsage& usage);

// The host's local disks as reported.
std::vector<Disk> mountedDisks();

// Whether systemd runs this host: its runtime directory exists.
bool systemdRunning(const std::string& marker);

}  // namespace vorna::cap
