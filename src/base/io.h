// The three process streams, passed to every command so commands can run in-process in tests.
#pragma once

#include <functional>
#include <istream>
#include <ostream>

namespace vorna::base {

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Whether standard input is a character device, such as a terminal or the null device; the
  // enrollment prompts refuse without asking when it is a file or a pipe.
  std::function<bool()> inIsCharDevice = [] { return false; };
};

}  // namespace vorna::base
