#include "cap/facts.h"

#include <cmath>
#include <filesystem>

namespace vorna::cap {

namespace {

double round2(double v) {
  return std::round(v * 100) / 100;
}

}  // namespace

Disk toDisk(const platform::DiskUsage& usage) {
  const auto used = static_cast<double>(usage.usedBytes);
  const auto avail = static_cast<double>(usage.availableBytes);
  Disk d;
  d.Mount = usage.mount;
  d.SizeGb = round2(static_cast<double>(usage.totalBytes) / (1024.0 * 1024.0 * 1024.0));
  d.UsedPct = used + avail > 0 ? round2(used * 100 / (used + avail)) : 0;
  return d;
}

std::vector<Disk> mountedDisks() {
  std::vector<Disk> disks;
  for (const auto& usage : platform::localDisks()) disks.push_back(toDisk(usage));
  return disks;
}

bool systemdRunning(const std::string& marker) {
  std::error_code ec;
  return std::filesystem::is_directory(marker, ec);
}

}  // namespace vorna::cap
