// The cost of one capability snapshot beside the cost of its version probes alone, to show how
// much of a snapshot is the child processes.
//
//   bench_discover [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double averageMs(int rounds, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double, std::milli> total = Clock::now() - start;
  return total.count() / rounds;
}

struct ProbeTarget {
  const char* label;
  std::vector<const char*> names;  // the first that is found is probed, as discovery does
  const char* option;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;

  vorna::cap::Discover();  // warm the file system caches
  double snapshot = averageMs(rounds, [] { (void)vorna::cap::Discover(); });
  std::printf("Discover()                  %9.3f ms/op  (%d rounds)\n", snapshot, rounds);

  const ProbeTarget targets[] = {{"python", {"python3", "python"}, "-V"},
                                 {"powershell", {"pwsh"}, "-v"}};
  double probes = 0;
  for (const auto& t : targets) {
    std::string path;
    for (const char* name : t.names) {
      if (auto p = vorna::platform::lookPath(name)) {
        path = *p;
        break;
      }
    }
    if (path.empty()) {
      std::printf("%-10s probe              not installed\n", t.label);
      continue;
    }
    std::string version;
    double cost = averageMs(rounds, [&] { version = vorna::cap::probeVersion(path, t.option); });
    probes += cost;
    std::printf("%-10s probe %-2s         %9.3f ms/op  (%s -> %s)\n", t.label, t.option, cost,
                path.c_str(), version.empty() ? "no version" : version.c_str());
  }
  std::printf("probes together             %9.3f ms/op\n", probes);
  std::printf("rest of the snapshot        %9.3f ms/op\n", snapshot - probes);
  if (probes > 0) std::printf("ratio                       %9.2f\n", snapshot / probes);
  return 0;
}
