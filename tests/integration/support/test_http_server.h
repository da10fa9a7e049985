#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// A small HTTP/1.1 server on 127.0.0.1 for download tests: each path answers with a fixed
// status and body; a route may stall after part of its body until the server stops.
class TestHttpServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    // Send the full Content-Length but only this many bytes, then hold the connection open.
    std::size_t stallAfter = std::string::npos;
  };

  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void set(const std::string& path, Route route);
  void setFile(const std::string& path, const std::string& body) { set(path, Route{200, body}); }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Requests received for a path so far.
  int hits(const std::string& path) const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qv::testing
