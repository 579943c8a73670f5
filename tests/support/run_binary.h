// Test support: runs the built program with a controlled environment and captures its streams.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::testing {

struct BinaryRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Starts `program args...` with exactly `env` as its environment and the given file actions;
// the child's pid, or -1 when it could not be started.
inline pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const posix_spawn_file_actions_t* fa) {
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Runs `program args...` with exactly `env` as its environment and standard input read from
// stdinPath.
inline BinaryRun runBinary(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& stdinPath = "/dev/null") {
  TempDir io;
  const std::string outPath = io / "out", errPath = io / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  BinaryRun r;
  if (pid_t pid = spawnProgram(program, args, env, &fa); pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = readText(outPath);
  r.err = readText(errPath);
  return r;
}

}  // namespace vorna::testing
