// Stand-ins for sc.exe and restorecon placed first on the search path: the child program (see
// child_program.h) acting as a fake tool, which appends one line per run to <bin>/calls (its own
// name, then each argument in brackets) and answers as the files <bin>/<first argument>.{hang,
// out,rc} say. <bin>/<first argument>.then, when present, becomes the answer of later queries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::testing {

// What sc.exe query prints for a running, a stopped and a missing service.
inline constexpr const char* kScRunning =
    "SERVICE_NAME: vorna-agent\n        TYPE               : 10  WIN32_OWN_PROCESS\n"
    "        STATE              : 4  RUNNING\n";
inline constexpr const char* kScStopped =
    "SERVICE_NAME: vorna-agent\n        STATE              : 1  STOPPED\n";
inline constexpr const char* kScMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
    "The specified service does not exist as an installed service.\n";

class FakeSc {
 public:
  // Installs the fakes in bin and puts bin first on PATH for the life of env.
  FakeSc(std::string bin, ScopedEnv& env) : bin_(std::move(bin)) {
    std::filesystem::create_directories(platform::fsPath(bin_));
    for (const std::string name : {"sc.exe", "restorecon"}) {
      const std::string err = writeChildProgram(program(name), {"fake-tool:" + name});
      if (!err.empty()) ADD_FAILURE() << err;
    }
    env.set("PATH", bin_ + pathListSeparator() + platform::getEnv("PATH"));
  }

  std::string path(const std::string& name) const { return platform::joinPath(bin_, name); }
  // The file of the fake tool `name`.
  std::string program(const std::string& name) const { return path(programFileName(name)); }

  // How the fake answers `action`.
  void answer(const std::string& action, const std::string& out, int rc = 0) const {
    writeText(path(action + ".out"), out);
    writeText(path(action + ".rc"), std::to_string(rc));
  }
  // After `action` ran, queries answer `out`.
  void then(const std::string& action, const std::string& out) const {
    writeText(path(action + ".then"), out);
  }
  void hang(const std::string& action) const { writeText(path(action + ".hang"), ""); }
  void remove(const std::string& name) const {
    std::filesystem::remove(platform::fsPath(path(name)));
  }
  // Takes the fake tool `name` off the search path. Renamed aside, not deleted: the file may be a
  // link to the running test executable, which Windows does not delete while it runs; and through
  // the agent's own rename, which waits out a fake tool that has not quite ended yet.
  void removeProgram(const std::string& name) const {
    const auto aside = platform::fsPath(path(name + ".removed"));
    std::filesystem::remove_all(aside);
    std::filesystem::create_directory(aside);
    // Under a loaded Wine the image of a fake tool that has just run can stay held for longer
    // than the rename's own retries; the bound is only a safety net.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto err = platform::renameReplacing(program(name),
                                           platform::joinPath(path(name + ".removed"), "program"));
      if (!err) return;
      if (std::chrono::steady_clock::now() >= until) throw std::runtime_error(err->message());
    }
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(platform::fsPath(path("calls")))) return lines;
    std::istringstream in(readText(path("calls")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls() const { remove("calls"); }

 private:
  std::string bin_;
};

}  // namespace vorna::testing
