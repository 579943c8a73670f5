#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "platform/path_common.h"
#include "platform/platform.h"
#include "platform/posix/posix_error.h"

namespace vorna::platform {

using base::Error;
using base::Result;

std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

bool hasEnv(std::string_view name) {
  return std::getenv(std::string(name).c_str()) != nullptr;
}

bool setEnv(std::string_view name, std::string_view value) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unsetEnv(std::string_view name) {
  return ::unsetenv(std::string(name).c_str()) == 0;
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return base::fail(posix::posixError("hostname", errno));
  }
  return std::string(buf);
}

namespace {

Result<passwd> currentUser(std::vector<char>& buf) {
  passwd pw{};
  passwd* out = nullptr;
  buf.resize(16384);
  int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0 || out == nullptr) {
    return base::fail(rc ? posix::posixError("user", rc) : Error("user: unknown user id"));
  }
  return pw;
}

}  // namespace

Result<std::string> userName() {
  std::vector<char> buf;
  auto pw = currentUser(buf);
  if (!pw) return base::fail(pw.error());
  return std::string(pw->pw_name);
}

std::string userTag() {
  return std::to_string(::geteuid());
}

Result<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (!home.empty()) return home;
  return base::fail("$HOME is not defined");
}

Result<std::string> userCacheDir() {
  std::string dir = getEnv("XDG_CACHE_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return base::fail("path in $XDG_CACHE_HOME is relative");
    return dir;
  }
  auto home = homeDir();
  if (!home) return base::fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return joinPath(*home, ".cache");
}

std::string tempDir() {
  std::string dir = getEnv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::fail(posix::posixError("executable path", errno));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

Result<std::string> currentDir() {
  std::vector<char> buf(PATH_MAX + 1);
  if (!getcwd(buf.data(), buf.size())) {
    return base::fail(posix::posixError("getwd", errno));
  }
  return std::string(buf.data());
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  if (n.empty()) return base::fail("exec: no command");
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return base::fail("exec: " + n + ": not an executable file");
  }
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty entry or "." would mean the current directory, which is never searched.
    if (dir.empty() || dir == "." || dir[0] != '/') continue;
    std::string candidate = dir + "/" + n;
    if (isExecutableFile(candidate)) return candidate;
  }
  return base::fail("exec: \"" + n + "\": executable file not found in $PATH");
}

Result<std::string> resolveProgram(std::string_view program, std::string_view dir) {
  std::string p(program);
  // As the launcher does: the child changes into dir before it runs a relative path.
  if (p.find('/') != std::string::npos && p[0] != '/' && !dir.empty()) p = joinPath(dir, p);
  auto found = lookPath(p);
  if (!found) return found;
  return absPath(*found);
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void useBinaryStdio() {}

bool isCharDevice(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool keepFromChildren(std::intptr_t socket) {
  int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool isWindowsService() {
  return false;
}

bool onWindows() {
  return false;
}

std::string defaultWorkdir(std::string_view) {
  return "/tmp";
}

std::string systemConfigRoot() {
  return "/etc";
}

std::string systemPathForm(std::string_view path) {
  return std::string(path);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::string out = (rooted ? "/" : "") + cleanElements(p, "/", '/', rooted);
  if (out.empty()) return ".";
  return out;
}

bool isAbsolutePath(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

bool hasDirectoryPart(std::string_view p) {
  return p.find('/') != std::string_view::npos;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  auto cwd = currentDir();
  if (!cwd) return cwd;
  return joinPath(*cwd, p);
}

}  // namespace vorna::platform
