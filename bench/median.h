// The timer every benchmark shares: the median of several rounds, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace vorna::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double medianMs(int rounds, F&& f) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(ms));
}

}  // namespace vorna::bench
