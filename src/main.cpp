#include <iostream>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  vorna::platform::useBinaryStdio();
  std::vector<std::string> args = vorna::platform::programArguments(argc, argv);
  vorna::base::Io io{std::cin, std::cout, std::cerr,
                     [] { return vorna::platform::isCharDevice(0); }};
  int code = vorna::cli::run(args, io);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
