#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/signals.h"

namespace vorna::platform {

namespace {
int gSignalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

struct SignalCancel::Impl {
  int stopPipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::jthread watcher;
};

SignalCancel::SignalCancel(const base::Context& parent)
    : ctx_(parent.withCancel()), impl_(new Impl) {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) {
    return;  // without pipes the signals keep their default action
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->oldInt);
  ::sigaction(SIGTERM, &sa, &impl_->oldTerm);
  int sigFd = gSignalPipe[0];
  int stopFd = impl_->stopPipe[0];
  base::Context ctx = ctx_;
  impl_->watcher = std::jthread([sigFd, stopFd, ctx] {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents != 0)) return;
      if (fds[0].revents != 0) {
        ctx.cancel();
        return;
      }
    }
  });
}

SignalCancel::~SignalCancel() {
  if (impl_->stopPipe[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(impl_->stopPipe[1], &b, 1);
  }
  if (impl_->watcher.joinable()) impl_->watcher.join();
  if (gSignalPipe[0] >= 0) {
    ::sigaction(SIGINT, &impl_->oldInt, nullptr);
    ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
  }
  for (int fd : impl_->stopPipe) {
    if (fd >= 0) ::close(fd);
  }
  delete impl_;
}

}  // namespace vorna::platform
