#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "http/handler.h"

namespace qv::http {

inline constexpr ErrorKind kServerClosed{"http: Server closed"};

class DisconnectWatcher;
namespace detail {
struct Connection;
}

// HTTP/1.1 server with one thread per connection, so that long event streams and downloads
// never hold up other requests. Keep-alive, chunked bodies both ways, Expect: 100-continue.
class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port ("[::1]:3334" style addresses are split by the caller).
  Status listen(const std::string& host, const std::string& port);
  // The port actually bound (useful with port "0").
  int boundPort() const { return boundPort_; }
  // Accepts connections until shutdown() or close(); then returns an error of kind kServerClosed.
  Status serve();
  // Stops accepting, closes idle connections and waits for active requests to finish.
  // Fails with kDeadlineExceeded when the limit passes first.
  Status shutdown(std::chrono::steady_clock::duration limit);
  // Closes every connection at once and ends every request's context.
  void close();

 private:
  using Connection = detail::Connection;
  void runConnection(const std::shared_ptr<Connection>& conn);
  // One request on the connection; false when the connection must close afterwards.
  bool serveOneRequest(const std::shared_ptr<Connection>& conn);
  void closeListener();

  Handler handler_;
  int listenFd_ = -1;
  int boundPort_ = 0;
  std::atomic<bool> closing_{false};
  std::unique_ptr<DisconnectWatcher> watcher_;

  std::mutex mu_;
  std::condition_variable idleCv_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t nextId_ = 1;
  std::size_t activeRequests_ = 0;
};

}  // namespace qv::http
