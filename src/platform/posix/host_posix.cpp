/*
 * Reports facts about the machine: system and architecture names, CPUs, memory, uptime and disks.
 * Names are mostly fixed at compile time, with uname as the fallback, while the rest is asked of
 * the system at each call and nothing is cached. A failure shows differently by function: memory
 * and uptime in seconds give 0, the disk list leaves the entry out, and diskUsage and
 * timeSinceBoot return an error.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <thread>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/posix/mounts.h"
#include "platform/posix/posix_error.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/sysinfo.h>
#endif

namespace vorna::platform {

namespace {

// On failure the struct comes back zeroed, so callers read empty strings from it.
struct utsname hostUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u;
}

// Mount tables write space, tab, newline and backslash in paths as three-digit octal escapes.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // The bound makes sure three characters follow the backslash. For "\040" the sum is 0*64 + 4*8
    // + 0 = 32, a space; a backslash without three octal digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// A run of blanks counts as one separator, so no field is empty. The views point into line's text,
// which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string hostOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return base::asciiLower(hostUname().sysname);
#endif
}

// The architecture the agent was built for, which is what it can run jobs as.
std::string hostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return hostUname().machine;
#endif
}

std::int64_t usableCpus() {
#if defined(__linux__)
  // The mask may be wider than the default cpu_set_t on very large machines.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    // The kernel answers EINVAL when the mask is smaller than its own, so each round doubles it,
    // from 1024 CPUs up to 1048576.
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    // A wider mask cures only EINVAL; any other error goes to the fallback below.
    if (errno != EINVAL) break;
  }
#endif
  // The standard lets this return 0 when the count is not known.
  return static_cast<std::int64_t>(std::thread::hardware_concurrency());
}

std::string kernelRelease() {
  return hostUname().release;
}

std::int64_t totalMemoryMb() {
#if defined(__linux__)
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes, and a unit of 0 is taken as 1. With 2097152 units of
  // 4096 bytes, the shift by 20 gives 8192.
  unsigned long long bytes =
      static_cast<unsigned long long>(si.totalram) * (si.mem_unit ? si.mem_unit : 1);
  return static_cast<std::int64_t>(bytes >> 20);
#else
  return 0;
#endif
}

std::int64_t uptimeSeconds() {
#if defined(__linux__)
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  return static_cast<std::int64_t>(si.uptime);
#else
  return 0;
#endif
}

std::vector<DiskUsage> localDisks() {
  // Where this table does not exist, the list is empty rather than an error.
  return posix::disksFromMountTable("/proc/self/mounts");
}

base::Result<DiskUsage> diskUsage(std::string_view path) {
  const std::string p(path);
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return base::fail(posix::posixError("statvfs " + p, errno));
  // Block counts are in f_frsize units, with f_bsize standing in when that is 0. f_bfree includes
  // blocks reserved for root and f_bavail does not: of 1000 blocks with 200 free and 150
  // available, 800 are used and 50 appear in neither figure.
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  return DiskUsage{
      .mount = p,
      .totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit,
      .usedBytes = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * unit,
      .availableBytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit,
  };
}

std::string systemVolume() {
  return "/";
}

base::Result<std::chrono::milliseconds> timeSinceBoot() {
#if defined(CLOCK_BOOTTIME)
  // Counts the time the system was suspended too, as an uptime should.
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    return base::fail(posix::posixError("clock_gettime", errno));
  }
  // Nanoseconds are cut to whole milliseconds: 5 s and 250900000 ns give 5250.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ts.tv_sec) * 1000 +
                                   ts.tv_nsec / 1'000'000);
#else
  return base::fail("time since boot: not known on this system");
#endif
}

std::vector<DiskUsage> posix::disksFromMountTable(const std::string& tablePath) {
  std::vector<DiskUsage> disks;
  // A mount table has a line per mount; a few MiB is far beyond any real host's.
  constexpr std::size_t kMaxMountTable = 4 << 20;
  auto table = readFile(tablePath, kMaxMountTable);
  if (!table) return disks;
  std::set<std::string> seen;
  std::string_view rest = *table;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // A last line without a newline is still handled: nl is npos, so line takes all that remains
    // and rest becomes empty, which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto f = fields(line);
    if (f.size() < 3) continue;
    // Only file systems on a block device hold data worth reporting; squashfs images are
    // read-only packages that are always full.
    if (!f[0].starts_with("/dev/") || f[2] == "squashfs") continue;
    std::string mount = unescapeMountField(f[1]);
    // Duplicates are judged by the decoded mount point, not the device, so one device mounted on
    // two directories is listed twice.
    if (seen.contains(mount)) continue;
    // Containers bind single files (resolv.conf, hosts) from the host's disk.
    struct stat st {};
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct statvfs vfs {};
    // A file system that reports no blocks has no usage to show.
    if (::statvfs(mount.c_str(), &vfs) != 0 || vfs.f_blocks == 0) continue;
    seen.insert(mount);
    std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    disks.push_back(DiskUsage{
        .mount = mount,
        .totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit,
        .usedBytes = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * unit,
        .availableBytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit,
    });
  }
  return disks;
}

}  // namespace vorna::platform
