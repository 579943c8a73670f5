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
  // Whether standard input is a terminal (asked by the enrollment prompts).
  std::function<bool()> inIsTerminal = [] { return false; };
};

}  // namespace vorna::base
