#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/capture.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/posix/posix_error.h"
#include "platform/process.h"

extern char** environ;

namespace vorna::platform {

namespace {

using base::Clock;

// How often waitForExit looks whether a process that is not our child has ended.
constexpr auto kExitPoll = std::chrono::milliseconds(50);
using posix::errnoText;

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so a program started by another thread never inherits them; the
// child's copies are made by dup2 in the spawn file actions, which clears the flag.
// The parent's read end is also non-blocking, so one readiness report is drained to the end
// without the risk of blocking.
bool makeOutputPipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.reset(p[0]);
  writeEnd.reset(p[1]);
  int fl = ::fcntl(p[0], F_GETFL);
  return fl >= 0 && ::fcntl(p[0], F_SETFL, fl | O_NONBLOCK) == 0;
}

// A pollable handle that becomes readable when the child exits, without reaping it. Not every
// kernel has one; the wait loop then checks the child on a short period instead.
Fd openPidFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

// Whether the child has exited, leaving it unreaped so that its pid (and with it the process
// group id) cannot be reused while the group may still be signalled.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  while (true) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: reaped behind our back (SIGCHLD ignored); nothing left to wait for
  }
}

void reap(pid_t pid, ProcessResult& res) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return;
  if (WIFEXITED(status)) {
    res.exitStatus = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.signaled = true;
  }
}

struct Stream {
  Fd fd;
  Sink sink;
};

// Reads what is available. False once the stream is finished (end of file or a read error).
// A bounded number of reads per call, so a program that writes without pause cannot keep the
// loop from noticing the end of the context.
bool drain(Stream& s) {
  char buf[65536];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      s.sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

int pollTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
  long long ms = (ns + 999999) / 1000000;  // round up so the wake is never early
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// What the child needs before it runs the program, prepared by the parent: between the start and
// exec only async-signal-safe calls are allowed, so nothing here allocates.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay where we are
  int outFd = -1;             // standard output; -1: our standard error
  int errFd = -1;             // standard error; -1: the same as standard output
  int reportFd = -1;          // where an errno is written when the program cannot be run
  pid_t parent = -1;
};

// What runs in the child before exec. On Linux that is on a stack the sanitizers know nothing
// of, so it is left out of their instrumentation (which would otherwise report that stack).
#define VORNA_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Puts fd on target. dup2 onto itself would keep close-on-exec, so that case clears the flag.
VORNA_CHILD_CODE bool placeFd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Only the three standard streams reach the program: every other descriptor this process holds
// (its connections to the middleware above all) is marked to close on exec, whoever opened it and
// however. The report pipe is already marked, so it keeps working until exec succeeds.
VORNA_CHILD_CODE void closeOtherDescriptorsOnExec() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels without close_range: every possible descriptor, one call each.
  struct rlimit rl {};
  rlim_t max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  if (max == RLIM_INFINITY || max > (1U << 20)) max = 1U << 20;
  for (rlim_t fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

[[noreturn]] VORNA_CHILD_CODE void failInChild(int reportFd, int err) {
  [[maybe_unused]] auto n = ::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

// Every signal to its default action, then none blocked. On Linux by system call: the C
// library's functions may be wrapped (by the sanitizers) with bookkeeping kept in memory that
// this child shares with the agent.
VORNA_CHILD_CODE void resetSignals() {
#if defined(__linux__)
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
#else
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
#endif
}

// The child: its own process group, death with the agent, a clean signal state whatever the
// agent blocks or ignores, null standard input, the output pipes, the working directory. The
// parent blocks every signal around the start, so none reaches a handler of the agent's here (on
// Linux this code shares the agent's memory until exec).
[[noreturn]] VORNA_CHILD_CODE void execChild(const ExecPlan& p) {
  resetSignals();
  if (::setpgid(0, 0) != 0) failInChild(p.reportFd, errno);
#if defined(__linux__)
  // A step must not go on changing the host unsupervised after the agent was killed.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(p.reportFd, errno);
  if (::getppid() != p.parent) ::_exit(127);  // the agent died before the request took hold
#endif
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || !placeFd(null, STDIN_FILENO)) failInChild(p.reportFd, errno);
  if (null != STDIN_FILENO) ::close(null);
  if (p.outFd < 0) {
    if (!placeFd(STDERR_FILENO, STDOUT_FILENO)) failInChild(p.reportFd, errno);
  } else {
    int errFd = p.errFd < 0 ? p.outFd : p.errFd;
    if (!placeFd(p.outFd, STDOUT_FILENO) || !placeFd(errFd, STDERR_FILENO)) {
      failInChild(p.reportFd, errno);
    }
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) failInChild(p.reportFd, errno);
  closeOtherDescriptorsOnExec();
  ::execve(p.path, p.argv, p.envp);
  failInChild(p.reportFd, errno);
}

// ThreadSanitizer keeps per-thread state that its wrappers of open, dup2 and the like would
// change from a child sharing our memory; under it the child gets a copy, as everywhere but Linux.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define VORNA_SHARED_MEMORY_START 1
#endif

#if defined(VORNA_SHARED_MEMORY_START)
// The child's own stack while it shares our memory: execChild needs a few hundred bytes.
constexpr std::size_t kChildStack = 64 * 1024;

VORNA_CHILD_CODE int execChildEntry(void* plan) {
  execChild(*static_cast<const ExecPlan*>(plan));
}
#endif

// The write end of the pipe to the watchman (endTreesWithThisProcess), or -1.
std::atomic<int> watchmanFd{-1};
// Whether endTreesWithThisProcess asked for a watchman, and the start of it, once.
std::atomic<bool> watchmanWanted{false};
std::once_flag watchmanStart;

// What the watchman hears: a tree's group to end should this process die, or one that ended.
struct WatchNote {
  std::int32_t watch;  // 1 to watch, 0 to forget
  std::int32_t group;
};

void tellWatchman(bool watch, pid_t group) {
  const int fd = watchmanFd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const WatchNote note{.watch = watch ? 1 : 0, .group = static_cast<std::int32_t>(group)};
  // Far below PIPE_BUF, so it arrives whole; the pipe never blocks the agent (the watchman reads
  // as fast as steps start), and a lost note only costs the clean-up of that one tree.
  ssize_t n;
  do {
    n = ::write(fd, &note, sizeof note);
  } while (n < 0 && errno == EINTR);
}

// The watchman: holds the read end of the pipe whose write end only the agent has. End of file
// means the agent is gone; the groups it still watched are then ended. No allocation: it may be
// forked from a process with threads.
constexpr std::size_t kMaxWatched = 1024;

// Closes every descriptor from 3 up but keep: two calls where the kernel has close_range, which
// saves the watchman tens of thousands of calls on the core the starting agent could use.
void closeAllBut(int keep, int maxFds) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  const bool below = keep <= 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
  if (below && ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
#endif
  for (int other = 3; other < maxFds; ++other) {
    if (other != keep) ::close(other);
  }
}

[[noreturn]] void watchmanMain(int fd, int maxFds) {
  // Its own session: a hang-up of the agent's terminal or a signal to the agent's group does not
  // reach it, and only the end of the pipe ends it.
  (void)::setsid();
  for (int sig :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
    ::signal(sig, SIG_IGN);
  }
  // Nothing of the agent's stays open here: a pipe the agent's parent reads to its end would
  // otherwise wait for the watchman too.
  const int null = ::open("/dev/null", O_RDWR);
  for (int std = 0; std <= 2; ++std) {
    if (null >= 0 && null != std) ::dup2(null, std);
  }
  closeAllBut(fd, maxFds);
  pid_t groups[kMaxWatched];
  std::size_t count = 0;
  for (;;) {
    WatchNote note{};
    const ssize_t n = ::read(fd, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof note)) break;
    if (note.group <= 1) continue;
    if (note.watch != 0) {
      if (count < kMaxWatched) groups[count++] = note.group;
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (groups[i] == note.group) groups[i] = groups[--count];
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// Starts the watchman, when one is wanted, before the first tree: a copy of this process, forked
// from whichever thread starts that tree. Forking costs the agent more than the copy's start: on
// a virtual machine the copy-on-write faults that follow it, and the copy taking the agent's
// core, add milliseconds, which the agent's start-up should not wait for. The copy runs only
// system calls that are safe after a fork with threads (watchmanMain), and closes at once every
// descriptor it inherited but its pipe.
void startWatchman() {
  if (!watchmanWanted.load()) return;
  std::call_once(watchmanStart, [] {
    const long maxFds = ::sysconf(_SC_OPEN_MAX);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[1]);
      watchmanMain(ends[0], maxFds > 0 && maxFds < 65536 ? static_cast<int>(maxFds) : 65536);
    }
    ::close(ends[0]);
    if (pid < 0 || ::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
      ::close(ends[1]);
      return;
    }
    watchmanFd.store(ends[1]);
  });
}

// Starts execChild(plan) in a new process: its id, or -1 with errno set.
// On Linux the child borrows our memory until exec, as vfork does, on a stack of its own: a
// copy of the agent's page tables, and the copy-on-write faults that follow it in the agent,
// would cost more than starting the program itself. We are suspended meanwhile.
pid_t startChild(const ExecPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(VORNA_SHARED_MEMORY_START)
  auto stack = std::make_unique<char[]>(kChildStack);
  const pid_t pid = ::clone(execChildEntry, stack.get() + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ExecPlan*>(&plan));
#else
  const pid_t pid = ::fork();
  if (pid == 0) execChild(plan);
#endif
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

#if defined(__linux__)
// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), which
// together with the boot id tells a process from a later one that got the same id.
std::uint64_t processStartTime(pid_t pid) {
  constexpr std::size_t kMaxStatLine = 64 * 1024;  // one line of numbers and a command name
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat", kMaxStatLine);
  if (!stat) return 0;
  // The command name may hold spaces and parentheses; the fields after it are plain numbers.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    pos = stat->find_first_not_of(' ', pos);
    if (pos == std::string::npos) return 0;
    std::size_t end = stat->find(' ', pos);
    if (field == 22) {
      return std::strtoull(stat->substr(pos, end - pos).c_str(), nullptr, 10);
    }
    pos = end;
  }
  return 0;
}

std::string bootId() {
  constexpr std::size_t kMaxBootId = 4096;  // a UUID and a line feed
  auto id = readFile("/proc/sys/kernel/random/boot_id", kMaxBootId);
  if (!id) return {};
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  return *id;
}
#else
std::uint64_t processStartTime(pid_t) {
  return 0;
}
std::string bootId() {
  return {};
}
#endif

// Without a pidfd or a wake pipe, how often the wait looks at the child and the context.
constexpr std::chrono::milliseconds kFallbackPeriod{10};

// Cancellation fires the stop token from another thread; a byte on the wake pipe wakes the poll.
struct WakeWriter {
  int fd = -1;
  void operator()() const noexcept {
    if (fd < 0) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
};

// One run of a program: `start` spawns it, each `pollRound` waits on it once, `finish` reaps it.
// The outcome goes into the result given at construction.
class Child {
 public:
  Child(const base::Context& ctx, const ProcessSpec& spec, ProcessResult& res)
      : ctx_(ctx), spec_(spec), res_(res) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Resolves the program, checks the directory, makes the pipes and spawns. False, with
  // startError set, when nothing was started.
  bool start();
  // Notices the exit, the end of the context and the end of the drain wait, then waits for the
  // next of them or for output and reads it. False once there is nothing left to wait for.
  bool pollRound();
  // Kills the group if the child may still run, reaps the child and trims the output.
  void finish();

 private:
  bool fail(std::string why) {
    res_.startError = std::move(why);
    return false;
  }
  bool resolve();
  bool spawn(const Fd& outW, const Fd& errW);
  void watch();
  int pollTimeout(Clock::time_point now) const;
  void killGroup();

  const base::Context& ctx_;
  const ProcessSpec& spec_;
  ProcessResult& res_;
  std::string path_;
  bool capture_ = false;
  bool separate_ = false;
  Stream out_, err_;
  pid_t pid_ = -1;
  Fd pidFd_;
  Fd wakeR_, wakeW_;
  // Declared after the wake pipe so that it is gone before the pipe closes.
  std::optional<std::stop_callback<WakeWriter>> onStop_;
  bool exited_ = false;
  bool groupKilled_ = false;
  Clock::time_point drainUntil_{};
};

bool Child::start() {
  if (auto e = ctx_.err()) return fail(e->message());
  startWatchman();
  if (!resolve()) return false;

  capture_ = !spec_.outputToStderr;
  separate_ = capture_ && !spec_.combineOutput;
  Fd outW, errW;
  if (capture_ && !makeOutputPipe(out_.fd, outW)) return fail("pipe: " + errnoText(errno));
  if (separate_ && !makeOutputPipe(err_.fd, errW)) return fail("pipe: " + errnoText(errno));
  out_.sink = {.text = &res_.output, .limit = spec_.maxOutputBytes, .truncated = &res_.truncated};
  err_.sink = {
      .text = &res_.errorOutput, .limit = spec_.maxOutputBytes, .truncated = &res_.truncated};

  bool ok = spawn(outW, errW);
  // The child has its copies; ours must go so that end of file arrives when the child's
  // side closes.
  outW.reset();
  errW.reset();
  if (!ok) return false;
  res_.started = true;
  tellWatchman(true, pid_);
  watch();
  if (spec_.onStarted) {
    spec_.onStarted(ProcessTree{.group = static_cast<std::int64_t>(pid_),
                                .leaderStart = processStartTime(pid_),
                                .boot = bootId()});
  }
  return true;
}

// A name with a separator is used as given (relative to the working directory); a bare name is
// found on PATH, never in the current directory. A missing working directory is named as such
// here; the spawn would report it as if the program were missing.
bool Child::resolve() {
  path_ = spec_.program;
  if (spec_.program.find('/') == std::string::npos) {
    auto found = lookPath(spec_.program);
    if (!found) return fail(found.error().message());
    path_ = *found;
  }
  if (!spec_.dir.empty()) {
    struct stat st {};
    if (::stat(spec_.dir.c_str(), &st) != 0) {
      const int err = errno;  // read before building the text allocates
      return fail("chdir " + spec_.dir + ": " + errnoText(err));
    }
    if (!S_ISDIR(st.st_mode)) return fail("chdir " + spec_.dir + ": " + errnoText(ENOTDIR));
  }
  return true;
}

// Starts the child, which runs the program (execChild). The parent learns through a close-on-exec
// pipe whether the exec happened: end of file means it did, an errno means it did not.
bool Child::spawn(const Fd& outW, const Fd& errW) {
  std::vector<char*> argv;
  argv.reserve(spec_.args.size() + 2);
  argv.push_back(const_cast<char*>(spec_.program.c_str()));
  for (const auto& a : spec_.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec_.env) {
    envp.reserve(spec_.env->size() + 1);
    for (const auto& e : *spec_.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  Fd reportR(report[0]), reportW(report[1]);
  const ExecPlan plan{
      .path = path_.c_str(),
      .argv = argv.data(),
      .envp = spec_.env ? envp.data() : environ,
      .dir = spec_.dir.empty() ? nullptr : spec_.dir.c_str(),
      .outFd = capture_ ? outW.get() : -1,
      .errFd = separate_ ? errW.get() : -1,
      .reportFd = reportW.get(),
      .parent = ::getpid(),
  };
  pid_ = startChild(plan);
  if (pid_ < 0) {
    const int err = errno;
    return fail("fork/exec " + path_ + ": " + errnoText(err));
  }
  // Also from this side, so the group exists before anything may signal it.
  (void)::setpgid(pid_, pid_);
  reportW.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(reportR.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return true;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return fail("fork/exec " + path_ + ": " + errnoText(err));
}

// What wakes the wait for a started child: its pidfd, and the wake pipe for cancellation.
// Without either the wait falls back to looking on a short period.
void Child::watch() {
  pidFd_ = openPidFd(pid_);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeR_.reset(wake[0]);
    wakeW_.reset(wake[1]);
  }
  onStop_.emplace(ctx_.token(), WakeWriter{.fd = wakeW_.get()});
}

bool Child::pollRound() {
  if (!exited_ && hasExited(pid_)) {
    exited_ = true;
    drainUntil_ = Clock::now() + spec_.drainWait;
  }
  bool reading = out_.fd.valid() || err_.fd.valid();
  if (exited_ && !reading) return false;
  if (!groupKilled_ && ctx_.done()) {
    if (!exited_) res_.killed = true;
    killGroup();
  }
  auto now = Clock::now();
  if (exited_ && now >= drainUntil_) {
    // Descendants still hold the pipes: stop them and stop reading.
    killGroup();
    return false;
  }

  pollfd fds[4];
  nfds_t n = 0;
  int outIdx = -1, errIdx = -1;
  if (out_.fd.valid()) {
    outIdx = static_cast<int>(n);
    fds[n++] = {.fd = out_.fd.get(), .events = POLLIN, .revents = 0};
  }
  if (err_.fd.valid()) {
    errIdx = static_cast<int>(n);
    fds[n++] = {.fd = err_.fd.get(), .events = POLLIN, .revents = 0};
  }
  if (!exited_ && pidFd_.valid()) fds[n++] = {.fd = pidFd_.get(), .events = POLLIN, .revents = 0};
  // Once the group is killed the wake byte has done its job; polling it again would spin.
  if (wakeR_.valid() && !groupKilled_) {
    fds[n++] = {.fd = wakeR_.get(), .events = POLLIN, .revents = 0};
  }

  int pr = ::poll(fds, n, pollTimeout(now));
  if (pr < 0 && errno != EINTR) {
    // Polling cannot fail with valid descriptors; should it, stop the child rather than hang.
    killGroup();
    return false;
  }
  if (pr <= 0) return true;
  if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(out_)) out_.fd.reset();
  if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(err_)) err_.fd.reset();
  return true;
}

// The poll's limit in milliseconds, -1 for none: the end of the drain wait, the context's
// deadline, and the fallback period for whatever has nothing to wake the poll.
int Child::pollTimeout(Clock::time_point now) const {
  int timeout = -1;
  auto bound = [&](Clock::time_point until) {
    int t = pollTimeoutMs(now, until);
    if (timeout < 0 || t < timeout) timeout = t;
  };
  if (exited_) bound(drainUntil_);
  if (!groupKilled_) {
    if (auto dl = ctx_.deadline()) bound(*dl);
    if (!wakeR_.valid()) bound(now + kFallbackPeriod);
  }
  if (!exited_ && !pidFd_.valid()) bound(now + kFallbackPeriod);
  return timeout;
}

void Child::killGroup() {
  if (!groupKilled_) {
    ::kill(-pid_, SIGKILL);
    // The child itself is unreaped, so its pid is still its own.
    ::kill(pid_, SIGKILL);
  }
  groupKilled_ = true;
}

void Child::finish() {
  if (!exited_) {
    // Only reached when polling failed: the group was killed, so the wait is short.
    killGroup();
  }
  reap(pid_, res_);
  tellWatchman(false, pid_);
  out_.sink.trim();
  err_.sink.trim();
}

}  // namespace

ProcessResult runProcess(const base::Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  Child child(ctx, spec, res);
  if (!child.start()) return res;
  while (child.pollRound()) {
  }
  child.finish();
  return res;
}

bool endLeftoverTree(const ProcessTree& tree) {
  if (tree.group <= 1 || tree.group > std::numeric_limits<pid_t>::max() || tree.leaderStart == 0 ||
      tree.boot.empty()) {
    return false;
  }
  if (tree.boot != bootId()) return false;  // a reboot ended the tree, and ids start afresh
  const auto leader = static_cast<pid_t>(tree.group);
  if (processStartTime(leader) != tree.leaderStart) return false;
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
  return true;
}

void endTreesWithThisProcess() {
  watchmanWanted.store(true);
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool sameEnvName(std::string_view a, std::string_view b) {
  return a == b;
}

void protectCredentials(std::span<const std::string_view> names) {
  // The kernel shows the block the process started with, whatever setenv does later: the value
  // is set again (setenv copies it into memory of its own) and then wiped where it started.
  std::vector<std::pair<std::string, char*>> found;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (std::ranges::find(names, entry.substr(0, eq)) == names.end()) continue;
    found.emplace_back(std::string(entry.substr(0, eq)), *e + eq + 1);
  }
  for (auto& [name, value] : found) {
    std::string copy(value);
    if (::setenv(name.c_str(), copy.c_str(), 1) != 0) continue;  // left as it was
    std::memset(value, 0, copy.size());
    std::fill(copy.begin(), copy.end(), '\0');
  }
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  // Not under AddressSanitizer: its leak check stops the process through ptrace at exit, which a
  // non-dumpable process refuses.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

base::Result<bool> waitForExit(const base::Context& ctx, std::uint32_t pid) {
  // A pid beyond pid_t, or one that kill(2) would read as a group, names no single process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  for (;;) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    // EPERM: it exists and belongs to someone else, which is still a process to wait for.
    if (!base::sleepFor(ctx, kExitPoll)) return false;
  }
}

}  // namespace vorna::platform
