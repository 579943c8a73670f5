// A stand-in for sc.exe (and restorecon) placed first on the search path: a shell script that
// appends one line per run to <bin>/calls (its own name, then each argument in brackets) and
// answers as the files <bin>/<first argument>.{hang,out,rc} say. <bin>/<first argument>.then,
// when present, becomes the answer of later queries.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::testing {

inline constexpr const char* kFakeSc = R"sh(#!/bin/sh
d=$(dirname "$0")
{ printf '%s' "$(basename "$0")"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$d/calls"
[ -e "$d/$1.then" ] && mv "$d/$1.then" "$d/query.out" && rm -f "$d/query.rc"
[ -e "$d/$1.hang" ] && exec sleep 600
[ -e "$d/$1.out" ] && cat "$d/$1.out"
[ -e "$d/$1.rc" ] && exit "$(cat "$d/$1.rc")"
exit 0
)sh";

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
    std::filesystem::create_directories(bin_);
    for (const char* name : {"sc.exe", "restorecon"}) {
      writeText(path(name), kFakeSc);
      makeExecutable(path(name));
    }
    env.set("PATH", bin_ + ":" + platform::getEnv("PATH"));
  }

  std::string path(const std::string& name) const { return platform::joinPath(bin_, name); }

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
  void remove(const std::string& name) const { std::filesystem::remove(path(name)); }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(path("calls"))) return lines;
    std::istringstream in(readText(path("calls")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls() const { remove("calls"); }

 private:
  std::string bin_;
};

}  // namespace vorna::testing
