#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace qv::http {

// Ends a request's context as soon as its client closes the connection, even while the handler
// is not writing (a remote command that runs for minutes dies with the browser tab).
// One thread watches every connection through epoll.
class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  void watch(std::uint64_t id, int fd, ContextPtr ctx);
  void unwatch(std::uint64_t id, int fd);

 private:
  void run();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::map<std::uint64_t, ContextPtr> watched_;
  std::thread thread_;
};

}  // namespace qv::http
