#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qv::testing {
namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE in the test process, and any error simply ends the loop.
void sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

TestHttpServer::TestHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero, so the kernel picks a free port, which getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test HTTP server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Order matters here. stopping_ is set under mu_ so a stalled worker waiting on stopped_ cannot
// miss the notify. shutdown makes the blocked accept4 fail, so the acceptor sees stopping_ and
// returns. Only after the acceptor is joined can workers_ no longer grow, so it is swapped out and
// joined last.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void TestHttpServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

std::string TestHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int TestHttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The destructor's shutdown makes accept4 fail; other failures are retried.
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the headers; a request body is never read.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t sp1 = request.find(' ');
  std::size_t sp2 = request.find(' ', sp1 + 1);
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, giving path "/x". A query string stays part
  // of the path.
  std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);

  // Unknown paths answer 404 but are still counted in hits_.
  Route route{404, "404 page not found\n"};
  {
    std::lock_guard lock(mu_);
    ++hits_[path];
    // The route is copied under the lock, so set() may replace it while this response is being
    // sent.
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
  sendAll(fd, head.data(), head.size());
  // With the default npos the whole body is sent. With stallAfter 10 on a 100-byte body, 10 bytes
  // go out while Content-Length still says 100.
  std::size_t count = std::min(route.stallAfter, route.body.size());
  sendAll(fd, route.body.data(), count);
  if (count < route.body.size()) {
    std::unique_lock lock(mu_);
    // Holds the connection open until the destructor sets stopping_, so the client sees a download
    // that stops mid-body.
    stopped_.wait(lock, [this] { return stopping_.load(); });
  }
  ::close(fd);
}

}  // namespace qv::testing
