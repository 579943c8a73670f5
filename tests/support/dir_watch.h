// Test support: watches directories through inotify on a thread of its own and hands every
// entry event to a handler, in the order the kernel saw them. Linux only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::testing {

class DirWatch {
 public:
  // dir is one of the watched directories as given; mask the inotify event bits.
  using Handler =
      std::function<void(const std::string& dir, const std::string& name, std::uint32_t mask)>;

  // Watches each existing directory of `dirs` for entries created, moved in, changed or
  // written. `syncDir` is a directory of the watcher's own, used by sync().
  DirWatch(const std::vector<std::string>& dirs, std::string syncDir, Handler handler)
      : syncDir_(std::move(syncDir)), handler_(std::move(handler)) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
      error_ = "inotify unavailable";
      return;
    }
    for (const auto& d : dirs) {
      int wd =
          ::inotify_add_watch(fd_, d.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE);
      if (wd < 0) {
        error_ = "cannot watch " + d;
        return;
      }
      dirs_[wd] = d;
    }
    syncWd_ = ::inotify_add_watch(fd_, syncDir_.c_str(), IN_CREATE);
    if (syncWd_ < 0) {
      error_ = "cannot watch " + syncDir_;
      return;
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~DirWatch() {
    if (thread_.joinable()) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(stopPipe_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {fd_, stopPipe_[0], stopPipe_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Empty when the watch is set up; else what failed.
  const std::string& error() const { return error_; }

  // Returns once every event that happened before the call has gone through the handler, or
  // false when the timeout passed first. The kernel queues one instance's events in order, so a
  // file created now is seen after all of them.
  bool sync(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const std::uint64_t mine = ++syncAsked_;
    lock.unlock();
    const std::string path = syncDir_ + "/" + std::to_string(mine);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    lock.lock();
    bool ok = synced_.wait_for(lock, timeout, [&] { return syncSeen_ >= mine || stopped_; });
    lock.unlock();
    ::unlink(path.c_str());
    return ok && !overflowed();
  }

  // Whether the kernel dropped events because the queue was full.
  bool overflowed() const {
    std::lock_guard lock(mu_);
    return overflow_;
  }

 private:
  void loop() {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) break;
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) continue;
      for (ssize_t off = 0; off < len;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
        if (ev->mask & IN_Q_OVERFLOW) {
          std::lock_guard lock(mu_);
          overflow_ = true;
          continue;
        }
        if (ev->wd == syncWd_) {
          std::uint64_t seq = std::strtoull(name.c_str(), nullptr, 10);
          {
            std::lock_guard lock(mu_);
            syncSeen_ = std::max(syncSeen_, seq);
          }
          synced_.notify_all();
          continue;
        }
        auto dir = dirs_.find(ev->wd);
        if (dir != dirs_.end() && !name.empty()) handler_(dir->second, name, ev->mask);
      }
    }
    std::lock_guard lock(mu_);
    stopped_ = true;
    synced_.notify_all();
  }

  const std::string syncDir_;
  const Handler handler_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int syncWd_ = -1;
  std::map<int, std::string> dirs_;  // fixed once the thread runs
  std::string error_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable synced_;
  std::uint64_t syncAsked_ = 0;  // guarded by mu_
  std::uint64_t syncSeen_ = 0;   // guarded by mu_
  bool overflow_ = false;        // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
};

}  // namespace vorna::testing
