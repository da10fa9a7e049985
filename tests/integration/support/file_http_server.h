#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// A small real HTTP/1.1 file server on 127.0.0.1 for download tests: GET of /<name> answers
// the file <root>/<name> with Last-Modified (its modification time), 304 when If-Modified-Since
// is not older than that, 404 for a missing file. A path marked stalled gets its headers and a
// few bytes of body, then nothing until the server stops.
class FileHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string ifModifiedSince;  // empty when not sent
  };

  explicit FileHttpServer(std::string root);
  ~FileHttpServer();
  FileHttpServer(const FileHttpServer&) = delete;
  FileHttpServer& operator=(const FileHttpServer&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  void stall(const std::string& path);
  std::vector<Seen> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::string root_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::vector<std::thread> workers_;
  std::set<int> openFds_;
  std::set<std::string> stalled_;
  std::vector<Seen> seen_;
};

}  // namespace qv::testing
