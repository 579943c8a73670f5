#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/posix/posix_error.h"

namespace vorna::platform {

using base::Error;
using base::MaybeError;
using base::Result;

const Error& errNotFound() {
  static const Error e = Error::sentinel("no such file or directory");
  return e;
}

bool isNotFound(const Error& err) {
  return base::is(err, errNotFound());
}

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

// Up to limit + 1 bytes of the file, so that the caller can tell a file longer than limit.
Result<std::string> readUpTo(std::string_view path, std::size_t limit) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(pathError("open", path, errno));
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size() + 1);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::fail(pathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFile(std::string_view path) {
  return readUpTo(path, std::string().max_size() - 1);
}

Result<std::string> readFileLimited(std::string_view path, std::size_t maxBytes) {
  auto data = readUpTo(path, maxBytes);
  if (data && data->size() > maxBytes) {
    return base::fail("read " + std::string(path) + ": longer than " + std::to_string(maxBytes) +
                      " bytes");
  }
  return data;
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

MaybeError writeFileAtomic(std::string_view path, std::string_view data) {
  std::string target(path);
  std::string dir = dirName(target);
  // The temporary name starts with a dot and ends in ".tmp" so that no reader that looks for
  // "*.json" ever picks up a half-written file.
  std::string tmpl = dir + "/." + baseOf(target) + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return pathError("open", tmpl, errno);
  std::string tmp(name.data());
  auto failWith = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, target, e);
  };
  if (::fchmod(fd, kOwnerOnlyFile) != 0) return failWith("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("sync", errno);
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
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

bool isAtomicWriteTemporary(std::string_view name) {
  // "." + the target's name + "." + six letters or digits from mkostemps + ".tmp"
  constexpr std::size_t kRandom = 6;
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + 1 + 1 + kRandom + kSuffix.size() || name[0] != '.' ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  auto random = name.substr(name.size() - kSuffix.size() - kRandom, kRandom);
  auto isAlnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  return std::all_of(random.begin(), random.end(), isAlnum) &&
         name[name.size() - kSuffix.size() - kRandom - 1] == '.';
}

std::size_t removeStaleTemporaries(std::string_view dir) {
  auto entries = listDir(dir);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.isDir || !isAtomicWriteTemporary(e.name)) continue;
    if (!removeFile(joinPath(dir, e.name))) ++removed;
  }
  return removed;
}

MaybeError removeFile(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) != 0) return pathError("remove", path, errno);
  return std::nullopt;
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
