// Test support: the built agent as a real process that a test can kill at a moment it chooses.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_binary.h"

namespace vorna::testing {

class AgentProcess {
 public:
  // Starts `program args...` with exactly `env`, standard input from /dev/null and both output
  // streams appended to logPath.
  AgentProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_ = spawnProgram(program, args, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() { kill(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool running() const { return pid_ > 0; }

  // SIGKILL, as a crash, an out-of-memory kill or a lost power supply would end it, then reaped.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

  // Waits for the process to end by itself; its exit code, or 128 + the signal.
  int wait() {
    if (pid_ <= 0) return code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  int code_ = -1;
};

// Whether a process is gone: no such process, or a zombie that nobody has reaped yet.
inline bool processGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace vorna::testing
