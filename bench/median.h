// The timer every benchmark shares: milliseconds since a start, and the median of several rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace vorna::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds from start until now.
inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double medianMs(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    ms.push_back(msSince(start));
  }
  return median(std::move(ms));
}

}  // namespace vorna::bench
