// The timer every benchmark shares: the median of several rounds, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vorna::bench {

template <class F>
double medianMs(int rounds, F&& f) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace vorna::bench
