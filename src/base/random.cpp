#include "base/random.h"

#include <mutex>
#include <random>

namespace vorna::base {

double uniform01() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::chrono::nanoseconds jitterWith(std::chrono::nanoseconds d, double r) {
  if (d.count() <= 0) return d;
  long double v = static_cast<long double>(d.count()) * (0.8L + 0.4L * static_cast<long double>(r));
  // A long interval times 1.2 may not fit; the wait then saturates instead of wrapping.
  if (v >= static_cast<long double>(std::chrono::nanoseconds::max().count())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<long long>(v));
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d) {
  return jitterWith(d, uniform01());
}

}  // namespace vorna::base
