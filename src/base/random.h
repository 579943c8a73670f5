// Randomness and the jitter rule of every periodic wait.
#pragma once

#include <chrono>
#include <functional>

namespace vorna::base {

// A uniform number in [0, 1). Thread-safe.
double uniform01();

// d × (0.8 + 0.4 × r), truncated to whole nanoseconds and saturated at the largest interval; zero
// or negative d is returned unchanged.
std::chrono::nanoseconds jitterWith(std::chrono::nanoseconds d, double r);

// jitterWith with r from uniform01.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);

}  // namespace vorna::base
