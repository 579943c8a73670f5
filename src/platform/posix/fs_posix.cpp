#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "platform/fs.h"
#include "platform/path_common.h"
#include "platform/platform.h"
#include "platform/posix/posix_error.h"

namespace vorna::platform {

using base::Error;
using base::MaybeError;
using base::Result;

namespace {

constexpr mode_t kOwnerOnlyDir = 0700;
constexpr mode_t kOwnerOnlyFile = 0600;

// "op path: reason", keeping "not found" recognisable.
Error pathError(std::string_view op, std::string_view path, int err) {
  return posix::posixError(std::string(op) + " " + std::string(path), err);
}

std::string baseOf(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

namespace {

// What a read asks of the file besides being a regular one.
struct ReadRules {
  bool ownedByMe = false;  // refused unless this user owns it
};

// Reads an open descriptor of path whole, within maxBytes, when it is a regular file that meets
// rules. Closes fd.
Result<std::string> readOpened(int fd, std::string_view path, std::size_t maxBytes,
                               const ReadRules& rules) {
  const std::string p(path);
  auto refuse = [&](std::string why) {
    ::close(fd);
    std::string message = "read " + p + ": " + why;
    if (rules.ownedByMe) return base::fail(Error::withCause(std::move(message), errNotOwnFile()));
    return base::fail(Error(std::move(message)));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(pathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (rules.ownedByMe && st.st_uid != ::geteuid()) return refuse("not owned by this user");
  auto tooLarge = [&] { return refuse("larger than " + std::to_string(maxBytes) + " bytes"); };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  // The size can change under us (and files under /proc report none), so the read itself stops
  // one byte past the limit.
  char buf[65536];
  while (true) {
    std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::fail(pathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return tooLarge();
  }
  ::close(fd);
  return out;
}

// Writes all of data to fd; 0 or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Result<std::string> readFile(std::string_view path, std::size_t maxBytes) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; the type check then
  // refuses it.
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(pathError("open", path, errno));
  return readOpened(fd, path, maxBytes, {.ownedByMe = false});
}

Result<std::string> readOwnFile(std::string_view path, std::size_t maxBytes) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) {
      return base::fail(
          Error::withCause("read " + std::string(path) + ": is a symbolic link", errNotOwnFile()));
    }
    return base::fail(pathError("open", path, errno));
  }
  return readOpened(fd, path, maxBytes, {.ownedByMe = true});
}

namespace {

// checkTrusted's verdict over what lstat gave for p. A sticky directory that others may write
// passes when it has an entry below on a checked path: that entry's own verdict then asks that it
// belongs to this user or root, whom the sticky bit protects.
MaybeError judge(const std::string& p, const struct stat& st, bool entryBelow = false) {
  auto untrusted = [&](const std::string& why, const std::string& fix) {
    return Error::withCause(p + ": " + why + "; " + fix, errUntrusted());
  };
  if (S_ISLNK(st.st_mode)) {
    return untrusted("is a symbolic link", "use the real path, or replace the link with it");
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return untrusted("owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                         std::to_string(me) + ") or root",
                     "fix: chown " + std::to_string(me) + " " + p);
  }
  const bool stickyPass = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && entryBelow;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyPass) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return untrusted(std::string("writable by other users (mode ") + mode + ")",
                     "fix: chmod go-w " + p);
  }
  return std::nullopt;
}

}  // namespace

MaybeError checkTrusted(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return pathError("check", path, errno);
  return judge(p, st);
}

// What was checked is what runs: every directory from base down may be changed only by this
// user or root (or is sticky, and what lies below it is theirs), so no other user can rename,
// replace or add an entry on the path between this check and the start of the program.
Result<TrustedFile> checkTrustedPath(std::string_view base, std::string_view rel) {
  auto chain = trustChain(base, rel, "/");
  if (!chain) return std::unexpected(chain.error());
  std::vector<struct stat> stats(chain->size());
  for (std::size_t i = 0; i < chain->size(); ++i) {
    // base is where the operator said to work and may be reached through a link; below it
    // nothing is followed.
    const std::string& p = (*chain)[i];
    if ((i == 0 ? ::stat(p.c_str(), &stats[i]) : ::lstat(p.c_str(), &stats[i])) != 0) {
      return base::fail(pathError("check", p, errno));
    }
  }
  for (std::size_t i = 0; i < chain->size(); ++i) {
    if (auto err = judge((*chain)[i], stats[i], i + 1 < stats.size())) {
      return std::unexpected(*err);
    }
  }
  return TrustedFile{.path = chain->back(), .hold = nullptr};
}

MaybeError checkTrustedBase(std::string_view dir) {
  const std::string p(dir);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return pathError("check", dir, errno);
  return judge(p, st, true);
}

MaybeError checkPrivate(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return pathError("check", path, errno);
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Error::withCause(p + ": holds credentials and is readable by other users (mode " + mode +
                              "); fix: chmod 600 " + p,
                          errUntrusted());
}

bool isOwnerOnly(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  const mode_t want = S_ISDIR(st.st_mode) ? kOwnerOnlyDir : kOwnerOnlyFile;
  return (st.st_mode & 07777) == want;
}

bool isLink(std::string_view path) {
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

MaybeError mkdirAll(std::string_view dir) {
  std::string d = cleanPath(dir);
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error("mkdir " + d + ": not a directory");
  }
  std::string parent = dirName(d);
  if (parent != d && parent != "." && parent != "/") {
    if (auto err = mkdirAll(parent)) return err;
  }
  if (::mkdir(d.c_str(), kOwnerOnlyDir) != 0 && errno != EEXIST) {
    return pathError("mkdir", d, errno);
  }
  return std::nullopt;
}

MaybeError writeFileAtomic(std::string_view path, std::string_view data, Durability durability) {
  std::string target(path);
  std::string dir = dirName(target);
  // The temporary name starts with a dot and ends in ".tmp" so that no reader that looks for
  // "*.json" ever picks up a half-written file.
  std::string tmpl = dir + "/." + baseOf(target) + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return pathError("open a temporary file for", target, errno);
  std::string tmp(name.data());
  auto failWith = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, target, e);
  };
  if (::fchmod(fd, kOwnerOnlyFile) != 0) return failWith("chmod", errno);
  if (int e = writeAll(fd, data)) return failWith("write", e);
  const bool flush = durability == Durability::powerLoss;
  if (flush && ::fsync(fd) != 0) return failWith("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return pathError("close", target, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", target, e);
  }
  if (!flush) return std::nullopt;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

MaybeError removeFile(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) != 0) return pathError("remove", path, errno);
  return std::nullopt;
}

struct FileLock::State {
  std::string path;
  int fd = -1;
};

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

FileLock::~FileLock() {
  if (state_ && state_->fd >= 0) ::close(state_->fd);
}

void FileLock::releaseAndRemove() {
  if (!state_ || state_->fd < 0) return;
  // Unlinked while held: whoever opens the name afterwards gets a new file, never this one.
  ::unlink(state_->path.c_str());
  ::close(state_->fd);
  state_->fd = -1;
}

Result<std::optional<FileLock>> tryLockFile(std::string_view path) {
  auto state = std::make_unique<FileLock::State>();
  state->path = std::string(path);
  state->fd = ::open(state->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                     kOwnerOnlyFile);
  if (state->fd < 0) {
    if (errno == ELOOP) return base::fail(Error("lock " + state->path + ": is a symbolic link"));
    return base::fail(pathError("lock", path, errno));
  }
  FileLock lock(std::move(state));
  // flock, not fcntl: its lock belongs to this open file, so a second open in this process
  // conflicts too, and closing some other descriptor of the file never drops it.
  if (::flock(lock.state_->fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return std::optional<FileLock>();
    return base::fail(pathError("lock", path, e));
  }
  return std::optional<FileLock>(std::move(lock));
}

struct LogAppender::State {
  std::string path;
  std::string name;  // path's last element, opened within dir
  int dir = -1;
  int fd = -1;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (fd >= 0) ::close(fd);
    if (dir >= 0) ::close(dir);
  }
};

namespace {

constexpr char kLogFix[] = "remove it, or choose another log file";

Error logRefused(const std::string& path, const std::string& why) {
  return Error::withCause(path + ": " + why + "; fix: " + kLogFix, errUntrusted());
}

// What an open of the log at path that failed with err says.
Error logOpenError(const std::string& path, int err) {
  switch (err) {
    case ELOOP:
      return logRefused(path, "is a symbolic link");
    case ENXIO:  // a FIFO without a reader, a device without its driver
    case EISDIR:
      return logRefused(path, "not a regular file");
    default:
      return pathError("open", path, err);
  }
}

// The log file name in dir, opened for appending: an existing one only when it is a regular
// file of this user with no other name; a missing one (and always with create) created
// exclusively, owner-only. Returns the descriptor.
Result<int> openLogAt(int dir, const std::string& name, const std::string& path, bool create) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  // A name that vanishes between the look and the open, or appears between the look and the
  // create, is looked at again; a few rounds are enough for anything but a deliberate race,
  // which then loses to a refusal.
  for (int round = 0; round < 3 && fd < 0; ++round) {
    struct stat pre {};
    const bool present = !create && ::fstatat(dir, name.c_str(), &pre, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && !create && errno != ENOENT) return base::fail(pathError("open", path, errno));
    if (present) {
      // Only a regular file is ever opened: opening a device can act on it. The verdict is
      // still made on what the open gives.
      if (S_ISLNK(pre.st_mode)) return base::fail(logRefused(path, "is a symbolic link"));
      if (!S_ISREG(pre.st_mode)) return base::fail(logRefused(path, "not a regular file"));
      fd = ::openat(dir, name.c_str(), kFlags);
      if (fd < 0 && errno != ENOENT) return base::fail(logOpenError(path, errno));
      continue;
    }
    fd = ::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, kOwnerOnlyFile);
    if (fd >= 0) {
      // The mode asked for is narrowed by the umask, never widened; this makes it exact.
      if (::fchmod(fd, kOwnerOnlyFile) != 0) {
        const int e = errno;
        ::close(fd);
        return base::fail(pathError("chmod", path, e));
      }
      break;
    }
    if (errno != EEXIST) return base::fail(logOpenError(path, errno));
    if (create) return base::fail(logRefused(path, "made by someone else as the log moved aside"));
  }
  if (fd < 0) return base::fail(logRefused(path, "keeps changing while it is opened"));
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return base::fail(logRefused(path, why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(pathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) {
    return refuse("owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                  std::to_string(::geteuid()) + ")");
  }
  // Another name would be another file of this user's that the log overwrites the end of.
  if (st.st_nlink != 1) return refuse("has other names (hard links)");
  return fd;
}

}  // namespace

LogAppender::LogAppender(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogAppender::LogAppender(LogAppender&&) noexcept = default;
LogAppender& LogAppender::operator=(LogAppender&&) noexcept = default;
LogAppender::~LogAppender() = default;

// The directory is opened once and judged on what was opened; the file is reached through that
// descriptor, so renaming anything above the directory later changes nothing. A sticky
// directory that others may write (/tmp) passes: they cannot rename or remove this user's file
// in it, a file of theirs is refused for its owner, a link for being one, a hard link to one of
// this user's files for its second name, and a file planted at the name while the log moves
// aside is refused for being there at the exclusive create.
Result<LogAppender> LogAppender::open(std::string_view path) {
  auto state = std::make_unique<State>();
  state->path = std::string(path);
  state->name = baseOf(path);
  const std::string dir = dirName(path);
  if (state->name.empty() || state->name == "." || state->name == "..") {
    return base::fail(logRefused(state->path, "names no file"));
  }
  state->dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (state->dir < 0) return base::fail(pathError("open", dir, errno));
  struct stat st {};
  if (::fstat(state->dir, &st) != 0) return base::fail(pathError("stat", dir, errno));
  if (auto err = judge(dir, st, true)) return base::fail(*err);
  auto fd = openLogAt(state->dir, state->name, state->path, false);
  if (!fd) return base::fail(fd.error());
  state->fd = *fd;
  return LogAppender(std::move(state));
}

Result<std::uint64_t> LogAppender::append(std::string_view data) {
  const std::string& p = state_->path;
  if (state_->fd < 0) return base::fail(Error("write " + p + ": no file open"));
  if (int e = writeAll(state_->fd, data)) return base::fail(pathError("write", p, e));
  struct stat st {};
  if (::fstat(state_->fd, &st) != 0) return base::fail(pathError("stat", p, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

bool LogAppender::isOpen() const {
  return state_->fd >= 0;
}

MaybeError LogAppender::rotate(std::string_view suffix) {
  const std::string older = state_->name + std::string(suffix);
  if (::renameat(state_->dir, state_->name.c_str(), state_->dir, older.c_str()) != 0) {
    return pathError("rename", state_->path + " to " + state_->path + std::string(suffix), errno);
  }
  ::close(state_->fd);
  state_->fd = -1;
  auto fd = openLogAt(state_->dir, state_->name, state_->path, true);
  if (!fd) return fd.error();
  state_->fd = *fd;
  return std::nullopt;
}

MaybeError renameReplacing(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return pathError("rename", std::string(from) + " to " + std::string(to), errno);
  }
  return std::nullopt;
}

std::optional<std::string> nameProblem(std::string_view) {
  return std::nullopt;
}

std::string fileNameKey(std::string_view name) {
  return std::string(name);
}

Result<std::vector<DirEntry>> listDir(std::string_view dir) {
  std::string d(dir);
  DIR* dp = ::opendir(d.c_str());
  if (!dp) return base::fail(pathError("open", dir, errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (e->d_type == DT_DIR) {
      isDir = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      if (::stat((d + "/" + name).c_str(), &st) == 0) isDir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  ::closedir(dp);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace vorna::platform
