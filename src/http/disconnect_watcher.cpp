/*
 * One thread waits in epoll on every watched connection and on an eventfd. A hang-up on a
 * connection cancels the context stored under that connection's id, and a write to the eventfd
 * stops the thread. watch and unwatch may be called from other threads, because the id map is
 * guarded by mu_.
 */
#include "http/disconnect_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace qv::http {

namespace {
// Id 0 belongs to the eventfd, so connection ids passed to watch must be nonzero.
constexpr std::uint64_t kWakeId = 0;
}

DisconnectWatcher::DisconnectWatcher() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { run(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void DisconnectWatcher::watch(std::uint64_t id, int fd, ContextPtr ctx) {
  {
    std::lock_guard lock(mu_);
    // The context is stored before the fd is registered, so an event is never looked up before its
    // entry exists.
    watched_[id] = std::move(ctx);
  }
  epoll_event ev{};
  // EPOLLONESHOT disables the fd after its first event, so a hang-up cancels only once. The fd
  // stays registered until unwatch removes it.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
}

void DisconnectWatcher::unwatch(std::uint64_t id, int fd) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  watched_.erase(id);
}

void DisconnectWatcher::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64;
      // The wake event ends the thread at once, even when other events remain in this batch.
      if (id == kWakeId) return;
      ContextPtr ctx;
      {
        std::lock_guard lock(mu_);
        if (auto it = watched_.find(id); it != watched_.end()) ctx = it->second;
      }
      if (ctx) ctx->cancel();
    }
  }
}

}  // namespace qv::http
