#include <iostream>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "exec/exec.h"
#include "platform/platform.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // Before anything reads them or starts a thread.
  vorna::platform::protectCredentials(vorna::exec::kCredentialVariables);
  vorna::platform::useBinaryStdio();
  std::vector<std::string> args = vorna::platform::programArguments(argc, argv);
  vorna::base::Io io{std::cin, std::cout, std::cerr,
                     [] { return vorna::platform::isCharDevice(0); }};
  int code = vorna::cli::run(args, io);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
