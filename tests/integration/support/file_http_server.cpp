/*
 * Serves files from a root directory over loopback HTTP for download tests. The constructor binds
 * a kernel-chosen port and starts an accept thread. Each connection gets its own worker thread,
 * which parses the request head, records it in seen_ and answers 200, 304 or 404; for a stalled
 * path it sends a partial body and waits on stopCv_ until destruction. mu_ guards seen_, stalled_,
 * openFds_ and workers_.
 */
#include "file_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::testing {
namespace {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// strptime must consume the whole string, so trailing text or another date format counts as
// unparseable and the request is served in full; timegm reads the fields as UTC.
bool parseHttpDate(const std::string& text, std::time_t& out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return false;
  out = timegm(&tm);
  return true;
}

void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE; a failed or zero-length
    // send drops the rest silently.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

}  // namespace

FileHttpServer::FileHttpServer(std::string root) : root_(std::move(root)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr's port is still 0 from value-initialisation, so the kernel picks a free port, read back
  // by getsockname below.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("file server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FileHttpServer::~FileHttpServer() {
  // Order matters: shutting down the listening socket makes the blocked accept4 fail, so
  // acceptLoop sees stopping_ and returns; once the acceptor is joined, workers_ can no longer
  // grow.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes workers parked on a stalled path; stopping_ is already true, so their wait predicate
  // holds.
  stopCv_.notify_all();
  for (auto& t : workers_) t.join();
}

void FileHttpServer::stall(const std::string& path) {
  std::lock_guard lock(mu_);
  stalled_.insert(path);
}

std::vector<FileHttpServer::Seen> FileHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FileHttpServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    openFds_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FileHttpServer::serve(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head or until the peer closes; body bytes after it
  // are ignored.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream lines(head);
  Seen seen;
  std::string line, proto;
  std::getline(lines, line);
  std::istringstream(line) >> seen.method >> seen.path >> proto;
  // A line that is only "\r" trims to empty and ends the headers; only If-Modified-Since is kept,
  // with its name matched case-insensitively.
  while (std::getline(lines, line) && trim(line) != "") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (strcasecmp(name.c_str(), "If-Modified-Since") == 0) {
      seen.ifModifiedSince = trim(line.substr(colon + 1));
    }
  }
  bool stalled = false;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    stalled = stalled_.contains(seen.path);
  }

  if (stalled) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial...");
    std::unique_lock lock(mu_);
    stopCv_.wait(lock, [this] { return stopping_.load(); });
  } else {
    std::string path = root_ + seen.path;
    struct stat st {};
    // Only GET of an existing regular file is served; any path containing ".." gets 404.
    bool found = seen.method == "GET" && seen.path.find("..") == std::string::npos &&
                 ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!found) {
      sendAll(fd,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n"
              "Connection: close\r\n\r\n404 page not found\n");
    } else {
      std::time_t since = 0;
      std::string lastModified = httpDate(st.st_mtim.tv_sec);
      // Compares whole seconds: a file modified at second 1000 with If-Modified-Since parsing to
      // 1000 gets 304, while 999 gets the full body.
      if (!seen.ifModifiedSince.empty() && parseHttpDate(seen.ifModifiedSince, since) &&
          st.st_mtim.tv_sec <= since) {
        sendAll(fd, "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + lastModified +
                        "\r\nConnection: close\r\n\r\n");
      } else {
        std::ifstream in(path, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nLast-Modified: " +
                        lastModified + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
      }
    }
  }
  std::lock_guard lock(mu_);
  openFds_.erase(fd);
  ::close(fd);
}

}  // namespace qv::testing
