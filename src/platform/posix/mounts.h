// The disks of a POSIX mount table. Internal to platform/posix; tests hand it their own table.
#pragma once

#include <string>
#include <vector>

#include "platform/host.h"

namespace vorna::platform::posix {

// The disks listed in a mounts table in the /proc/self/mounts format, as localDisks describes
// them. A table that cannot be read gives none.
std::vector<DiskUsage> disksFromMountTable(const std::string& tablePath);

}  // namespace vorna::platform::posix
