// A directory that the tests can make full, or unwritable, for real and then give back: a small
// tmpfs mounted on it and filled to its last byte when the tests run as root (as in CI), the
// write permission taken from every directory in it otherwise.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vorna::testing {

class FullDir {
 public:
  explicit FullDir(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::geteuid() != 0) return;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      // Root passes every permission check, so there is no other way to make it fail here.
      unavailable_ = std::string(
                         "as root only a full file system makes writes fail, and mounting "
                         "a tmpfs failed: ") +
                     std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  FullDir(const FullDir&) = delete;
  FullDir& operator=(const FullDir&) = delete;
  ~FullDir() {
    release();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  const std::string& path() const { return dir_; }
  // Why the directory cannot be made full or unwritable here; empty when it can.
  const std::string& unavailable() const { return unavailable_; }
  // What a write reports while the condition holds.
  std::string cause() const { return std::strerror(mounted_ ? ENOSPC : EACCES); }

  // The tmpfs filled up, or every directory in the tree made read-only.
  void fill() {
    if (mounted_) {
      const std::string filler = dir_ + "/.filler";
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      static const std::string chunk(4096, 'x');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::close(fd);
      return;
    }
    locked_.clear();
    locked_.push_back(dir_);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.is_directory() && !e.is_symlink()) locked_.push_back(e.path().string());
    }
    for (const auto& d : locked_) ::chmod(d.c_str(), 0500);
  }

  // The space, or the write permission, returns.
  void release() {
    if (mounted_) {
      ::unlink((dir_ + "/.filler").c_str());
      return;
    }
    for (const auto& d : locked_) ::chmod(d.c_str(), 0700);
    locked_.clear();
  }

 private:
  std::string dir_;
  std::string unavailable_;
  bool mounted_ = false;
  std::vector<std::string> locked_;
};

}  // namespace vorna::testing

// Skips the rest of a test, saying why, where the directory cannot be made full.
#define VORNA_SKIP_UNLESS_FULLABLE(full)                   \
  do {                                                     \
    if (!(full).unavailable().empty()) {                   \
      GTEST_SKIP() << "skipped: " << (full).unavailable(); \
    }                                                      \
  } while (0)
