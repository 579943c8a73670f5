// The cost of one capability snapshot beside the cost of its version probes alone, to show how
// much of a snapshot is the child processes (medians, ms per snapshot).
//
//   bench_discover [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "median.h"
#include "platform/platform.h"

namespace {

using vorna::bench::Clock;
using vorna::bench::msSince;

struct ProbeTarget {
  const char* label;
  std::vector<const char*> names;  // the first that is found is probed, as discovery does
  const char* option;
  std::string path{};
  std::string version{};
  std::vector<double> ms{};
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;
  vorna::cap::Discover();  // warm the file system caches
  ProbeTarget targets[] = {{"python", {"python3", "python"}, "-V"}, {"powershell", {"pwsh"}, "-v"}};
  for (auto& t : targets) {
    for (const char* name : t.names) {
      if (auto p = vorna::platform::lookPath(name)) {
        t.path = *p;
        break;
      }
    }
  }
  // A snapshot and the probes alone take turns, so that a machine whose speed drifts during the
  // run weighs on both alike; each figure is the median of its rounds.
  std::vector<double> snapshots, probeSums;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    (void)vorna::cap::Discover();
    snapshots.push_back(msSince(start));
    double sum = 0;
    for (auto& t : targets) {
      if (t.path.empty()) continue;
      start = Clock::now();
      t.version = vorna::cap::probeVersion(t.path, t.option);
      t.ms.push_back(msSince(start));
      sum += t.ms.back();
    }
    probeSums.push_back(sum);
  }
  const double snapshot = vorna::bench::median(snapshots);
  const double probes = vorna::bench::median(probeSums);
  std::printf("Discover()                  %9.3f ms/op  (%d rounds)\n", snapshot, rounds);
  for (const auto& t : targets) {
    if (t.path.empty()) {
      std::printf("%-10s probe              not installed\n", t.label);
      continue;
    }
    std::printf("%-10s probe %-2s         %9.3f ms/op  (%s -> %s)\n", t.label, t.option,
                vorna::bench::median(t.ms), t.path.c_str(),
                t.version.empty() ? "no version" : t.version.c_str());
  }
  std::printf("probes together             %9.3f ms/op\n", probes);
  std::printf("rest of the snapshot        %9.3f ms/op\n", snapshot - probes);
  if (probes > 0) std::printf("ratio                       %9.2f\n", snapshot / probes);
  return 0;
}
