#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stop_token>

#include "platform/platform.h"
#include "platform/posix/posix_error.h"
#include "platform/process.h"

extern char** environ;

namespace vorna::platform {

namespace {

using base::Clock;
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

// Collects one captured stream, keeping the last `limit` bytes when limit > 0.
struct Sink {
  std::string* text = nullptr;
  std::size_t limit = 0;
  bool* truncated = nullptr;

  void append(const char* data, std::size_t n) {
    text->append(data, n);
    // Trim in batches so a long stream costs amortised constant work per byte.
    if (limit > 0 && text->size() > 2 * limit + 65536) trim();
  }
  void trim() {
    if (limit > 0 && text->size() > limit) {
      text->erase(0, text->size() - limit);
      *truncated = true;
    }
  }
};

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

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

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
  int prepareSpawn(SpawnActions& fa, SpawnAttr& attr, const Fd& outW, const Fd& errW) const;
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
  if (!resolve()) return false;

  capture_ = !spec_.outputToStderr;
  separate_ = capture_ && !spec_.combineOutput;
  Fd outW, errW;
  if (capture_ && !makeOutputPipe(out_.fd, outW)) return fail("pipe: " + errnoText(errno));
  if (separate_ && !makeOutputPipe(err_.fd, errW)) return fail("pipe: " + errnoText(errno));
  out_.sink = {.text = &res_.output, .limit = spec_.maxOutputBytes, .truncated = &res_.truncated};
  err_.sink = {
      .text = &res_.errorOutput, .limit = spec_.maxOutputBytes, .truncated = &res_.truncated};

  SpawnActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return fail("posix_spawn: out of memory");
  if (int rc = prepareSpawn(fa, attr, outW, errW); rc != 0) {
    return fail("posix_spawn: " + errnoText(rc));
  }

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

  int rc = ::posix_spawn(&pid_, path_.c_str(), fa.get(), attr.get(), argv.data(),
                         spec_.env ? envp.data() : environ);
  // The child has its copies; ours must go so that end of file arrives when the child's
  // side closes.
  outW.reset();
  errW.reset();
  if (rc != 0) return fail("fork/exec " + path_ + ": " + errnoText(rc));
  res_.started = true;
  watch();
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

// Null standard input, the output pipes or our standard error, the working directory, and the
// attributes below. 0 or an error number.
int Child::prepareSpawn(SpawnActions& fa, SpawnAttr& attr, const Fd& outW, const Fd& errW) const {
  int rc = ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && capture_) {
    rc = ::posix_spawn_file_actions_adddup2(fa.get(), outW.get(), STDOUT_FILENO);
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_adddup2(fa.get(), separate_ ? errW.get() : outW.get(),
                                              STDERR_FILENO);
    }
  } else if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(fa.get(), STDERR_FILENO, STDOUT_FILENO);
  }
  if (rc == 0 && !spec_.dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), spec_.dir.c_str());
  }
  // Its own process group, so a kill reaches its descendants too; a clean signal mask and
  // default dispositions, whatever this process blocks or ignores.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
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

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void setEnvEntry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  auto matches = [&](const std::string& e) {
    return e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0;
  };
  bool set = false;
  for (auto it = env.begin(); it != env.end();) {
    if (!matches(*it)) {
      ++it;
    } else if (!set) {
      *it = entry;
      set = true;
      ++it;
    } else {
      it = env.erase(it);
    }
  }
  if (!set) env.push_back(std::move(entry));
}

}  // namespace vorna::platform
