// The child program's POSIX half: raw descriptor writes, _exit, posix_spawn, and a named pipe for
// ChildSignal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/platform.h"
#include "support/child_program.h"
#include "support/child_program_os.h"

// Acts out what a child program does on POSIX and gives the tests the means to follow it. A child
// started by spawn writes straight to its descriptors, so it can leave through _exit without
// losing output. A ChildSignal makes a named pipe whose path serves as its name; setSignal in the
// child puts one byte into it, and wait polls for that byte without reading it. waitGone and
// isRunning both count an unreaped zombie as ended, because spawn does not wait for the process it
// starts.
extern char** environ;

namespace vorna::testing {

namespace child {

// A pipe may take only part of s, so the loop drops what was written and offers the rest. An
// interrupted call is repeated with the same bytes; another error ends the write silently.
void write(int stream, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(stream, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Skips exit handlers and stdio buffers. POSIX hands a waiting parent the low 8 bits, so status
// 256 arrives as 0.
void exitProcess(std::uint32_t status) {
  ::_exit(static_cast<int>(status));
}

std::int64_t spawn(const std::vector<std::string>& actions, bool holding) {
  std::vector<std::string> store = {testProgram(), std::string(kChildFlag)};
  store.insert(store.end(), actions.begin(), actions.end());
  std::vector<char*> argv;
  // argv points into the strings of store, so store must be complete by now: growing it later
  // could move them.
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!holding) {
    // Opened in the child over the inherited descriptors 1 and 2, so that the child does not keep
    // this program's pipes from reaching their end.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, store.front().c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno, hence the test of rc.
  return rc == 0 ? pid : -1;
}

bool setSignal(const std::string& name) {
  // The waiting side holds the pipe open for reading, so this open does not block.
  const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The byte stays in the pipe after this end closes, since the waiting side has it open too.
  const bool ok = ::write(fd, "s", 1) == 1;
  ::close(fd);
  return ok;
}

bool runSystemAction(std::string_view verb, std::string_view param) {
  if (verb == "proc-environ") {
    // What other processes see of this one's environment, one entry a line.
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel ends each entry with a null character: "A=1\0B=2\0" becomes two lines.
    std::replace(text.begin(), text.end(), '\0', '\n');
    write(1, text);
    return true;
  }
#if defined(__linux__)
  if (verb == "dumpable") {
    write(1, std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
    return true;
  }
#endif
  if (verb == "raise") {
    // Ends the program with a signal: "raise:KILL" or "raise:TERM".
    ::signal(SIGTERM, SIG_DFL);
    ::raise(param == "KILL" ? SIGKILL : SIGTERM);
    return true;
  }
  return false;
}

}  // namespace child

ChildSignal::ChildSignal() {
  static std::atomic<int> counter{0};
  name_ = platform::joinPath(platform::tempDir(), "vorna-signal-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(counter.fetch_add(1)));
  ::unlink(name_.c_str());
  // On failure handle_ stays -1, and wait then returns false at once.
  if (::mkfifo(name_.c_str(), 0600) != 0) return;
  // Open for reading and writing: the open does not wait for a writer, and the pipe never reads
  // as ended while no child has it open.
  handle_ = ::open(name_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

ChildSignal::~ChildSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  ::unlink(name_.c_str());
}

// Leaves the byte unread, so a signal that was set stays set for later waits. A limit of 0 checks
// once without blocking.
bool ChildSignal::wait(std::chrono::milliseconds limit) const {
  if (handle_ < 0) return false;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The time left is worked out anew after an interruption and held at 0 or more, because poll
    // takes a negative timeout as no limit.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

namespace {

// Whether the process is gone, or a zombie no one has reaped yet.
bool ended(pid_t pid) {
  // Signal 0 delivers nothing and only probes the id; a zombie still passes, so its state is read
  // below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself contain ")", so the last one counts: in
  // "12 (a) b) Z 1" the state is two characters after it. Without a readable stat file the process
  // counts as running.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

bool waitGone(std::int64_t pid) {
  const auto p = static_cast<pid_t>(pid);
  // A descriptor that becomes readable when the process ends, where the kernel has them.
  const long fd = ::syscall(SYS_pidfd_open, p, 0);
  if (fd >= 0) {
    pollfd pf{static_cast<int>(fd), POLLIN, 0};
    int n;
    while ((n = ::poll(&pf, 1, static_cast<int>(kChildSafetyLimit.count()))) < 0 &&
           errno == EINTR) {
    }
    ::close(static_cast<int>(fd));
    return n > 0 || ended(p);
  }
  // errno is still that of pidfd_open here. ESRCH means no such process; after other errors, such
  // as a kernel without the call, the loop below checks every 5 ms.
  if (errno == ESRCH) return true;
  const auto until = std::chrono::steady_clock::now() + kChildSafetyLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (ended(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool isRunning(std::int64_t pid) {
  return !ended(static_cast<pid_t>(pid));
}

KilledStatus killedStatus() {
  return {.signaled = true, .exitStatus = std::nullopt};
}

std::string linkDirectory(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return ec ? ec.message() : "";
}

KilledStatus terminatedStatus() {
  return killedStatus();
}

std::vector<std::string> startableEnvironment() {
  return {};
}

char pathListSeparator() {
  return ':';
}

std::string programFileName(const std::string& name) {
  return name;
}

StderrToFile::StderrToFile(const std::string& path) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return;
  const int saved = ::dup(STDERR_FILENO);
  // Descriptor 2 does not take over close-on-exec from file, so programs started meanwhile write
  // to the file too.
  if (saved < 0 || ::dup2(file, STDERR_FILENO) < 0) {
    ::close(file);
    if (saved >= 0) ::close(saved);
    return;
  }
  file_ = file;
  // Set only once every step has succeeded: ok() and the destructor go by saved_ alone.
  saved_ = saved;
}

StderrToFile::~StderrToFile() {
  if (saved_ < 0) return;
  ::dup2(static_cast<int>(saved_), STDERR_FILENO);
  ::close(static_cast<int>(saved_));
  ::close(static_cast<int>(file_));
}

}  // namespace vorna::testing
