#include "exec/step.h"

#include <chrono>

namespace vorna::exec {

std::int64_t msSince(base::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

std::string lastBytes(std::string s, std::size_t n) {
  if (s.size() > n) s.erase(0, s.size() - n);
  return s;
}

}  // namespace vorna::exec
