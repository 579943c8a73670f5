// Test support: a child process that any thread may signal while a thread of its own waits for
// it to end. The pid is reaped only after it is marked ended under the lock that signalling
// takes, so a signal never reaches a reused pid. POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"

namespace vorna::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    signal(SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program args...` with exactly `env` as its environment, standard input from the null
  // device and both output streams appended to logPath. onExit runs on the reaping thread once
  // the process has ended. An empty text on success, else what failed.
  std::string start(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& logPath,
                    std::function<void()> onExit) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const pid_t pid = spawnProgram(program, args, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
    if (pid <= 0) return "spawn " + program + ": could not start";
    {
      std::lock_guard lock(mu_);
      pid_ = pid;
      running_ = true;
    }
    reaper_ = std::thread([this, pid, onExit = std::move(onExit)] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      {
        std::lock_guard lock(mu_);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        running_ = false;
        status_ = status;
      }
      if (onExit) onExit();
    });
    return {};
  }

  // Sends sig while the process runs; true when it was sent.
  bool signal(int sig) {
    std::lock_guard lock(mu_);
    return running_ && ::kill(pid_, sig) == 0;
  }

  // After onExit ran: waits for the reaping thread.
  void join() {
    if (reaper_.joinable()) reaper_.join();
  }

  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // The wait status once ended.
  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  pid_t pid() const {
    std::lock_guard lock(mu_);
    return pid_;
  }

 private:
  mutable std::mutex mu_;
  pid_t pid_ = 0;         // guarded by mu_
  bool running_ = false;  // guarded by mu_
  int status_ = 0;        // guarded by mu_
  std::thread reaper_;
};

}  // namespace vorna::testing
