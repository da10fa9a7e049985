/*
 * A thread-per-connection HTTP/1.x server over POSIX sockets. serve accepts sockets and starts a
 * detached thread for each one, and that thread loops serveOneRequest. Each request goes through
 * these steps: parse the head, wrap the body in ConnectionBody, run the handler against a
 * ConnectionWriter, drain small leftovers, then decide whether the connection can be reused. mu_
 * guards connections_, the idle flags, request contexts and activeRequests_. idleCv_ wakes
 * shutdown and the destructor as requests end and connections close. close tears everything down
 * at once, while shutdown stops accepting and waits up to a limit for active requests.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/text.h"
#include "http/content_type.h"
#include "http/disconnect_watcher.h"
#include "http/http_date.h"
#include "http/reply.h"
#include "http/url.h"

namespace qv::http {
namespace {

// Bytes of request line and headers allowed per request, line feeds included. Going past it ends
// in a 431.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Response bytes held before headers go out. A body that fits entirely is sent with an exact
// Content-Length.
constexpr std::size_t kWriteBufferLimit = 64 * 1024;
// Unread request bodies up to this size are drained so that the connection can be reused.
constexpr long long kMaxDrain = 256 * 1024;
// Stack size for each connection thread.
constexpr std::size_t kThreadStack = 1 << 20;

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. Partial sends loop
// until all data is out.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// IPv6 addresses are bracketed so the colon before the port stays unambiguous, giving "[ip]:port".
std::string formatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace

struct detail::Connection {
  int fd = -1;
  std::uint64_t id = 0;
  std::string remoteAddr;
  // Bytes before pos are consumed. Body bytes received together with the head already wait here
  // and are read before the socket.
  std::string buffer;  // received, not yet consumed
  std::size_t pos = 0;
  // idle is true between requests, and shutdown only tears down idle connections. broken records
  // that recv saw end of stream or an error.
  bool idle = true;
  bool broken = false;
  ContextPtr requestContext;

  // Receives more bytes into the buffer; false at end of stream or error.
  bool fill() {
    // Resets the buffer only when it is fully consumed; otherwise unread bytes stay in front of
    // the new data.
    if (pos > 0 && pos == buffer.size()) {
      buffer.clear();
      pos = 0;
    }
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = true;
        return false;
      }
      buffer.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }
  std::size_t available() const { return buffer.size() - pos; }

  // One line ending in LF (CR dropped); nothing at EOF or when over the limit.
  std::optional<std::string> readLine(std::size_t& budget) {
    for (;;) {
      std::size_t nl = buffer.find('\n', pos);
      if (nl != std::string::npos) {
        std::size_t len = nl - pos;
        // The caller's budget is shared across all lines of one head, so the limit covers the
        // whole head rather than each line.
        if (len + 1 > budget) return std::nullopt;
        budget -= len + 1;
        std::string line = buffer.substr(pos, len);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Stops reading once unconsumed bytes without a line feed exceed the budget. This bounds
      // memory for a client that never ends a line.
      if (available() > budget) return std::nullopt;
      if (!fill()) return std::nullopt;
    }
  }

  // Up to n bytes from the buffer or the socket; 0 at EOF.
  std::size_t readSome(char* out, std::size_t n) {
    // Serves buffered bytes first and touches the socket only when the buffer is empty, so a call
    // never blocks while data is on hand.
    if (available() == 0 && !fill()) return 0;
    std::size_t k = std::min(n, available());
    std::memcpy(out, buffer.data() + pos, k);
    pos += k;
    return k;
  }
};

namespace {

// Body of a request, read straight from the connection.
class ConnectionBody : public BodyReader {
 public:
  ConnectionBody(std::function<std::size_t(char*, std::size_t)> readSome,
                 std::function<std::optional<std::string>()> readLine, long long length,
                 bool chunked, std::function<void()> sendContinue)
      : readSome_(std::move(readSome)),
        readLine_(std::move(readLine)),
        remaining_(length),
        chunked_(chunked),
        done_(!chunked && length == 0),
        sendContinue_(std::move(sendContinue)) {}

  // For chunked bodies remaining_ counts bytes left in the current chunk; otherwise it counts
  // bytes left in the whole body.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (done_ || n == 0) return std::size_t{0};
    // The 100 Continue interim reply is sent on the first read only. A handler that never reads
    // the body therefore never sends it.
    if (sendContinue_) {
      sendContinue_();
      sendContinue_ = nullptr;
    }
    // At a chunk boundary the next size line is parsed. A size of 0 marks the end and sets done_.
    if (chunked_ && remaining_ == 0) {
      if (auto status = nextChunk(); !status) return fail(status.error());
      if (done_) return std::size_t{0};
    }
    std::size_t want =
        static_cast<std::size_t>(std::min<long long>(remaining_, static_cast<long long>(n)));
    std::size_t got = readSome_(buf, want);
    if (got == 0) return fail("unexpected EOF");
    remaining_ -= static_cast<long long>(got);
    if (!chunked_ && remaining_ == 0) done_ = true;
    // Each chunk's data must be followed by an empty line; any other line, or end of stream, is
    // rejected.
    if (chunked_ && remaining_ == 0) {
      auto crlf = readLine_();
      if (!crlf || !crlf->empty()) return fail("malformed chunked encoding");
    }
    return got;
  }

  bool finished() const { return done_; }
  // Returns -1 for chunked bodies, whose remaining size is unknown. The server then closes the
  // connection instead of draining.
  long long remaining() const { return chunked_ ? -1 : remaining_; }

 private:
  Status nextChunk() {
    auto line = readLine_();
    if (!line) return fail("unexpected EOF");
    // Chunk extensions after ';' are ignored and the size is read as hex, e.g. "1a;x=y" gives 26.
    std::string_view size = trimSpace(line->substr(0, line->find(';')));
    long long n = 0;
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (ec != std::errc() || p != size.data() + size.size() || n < 0) {
      return fail("malformed chunked encoding");
    }
    if (n == 0) {
      // Trailer lines after the last chunk are read and discarded up to the blank line.
      for (;;) {  // trailer fields
        auto trailer = readLine_();
        if (!trailer) return fail("unexpected EOF");
        if (trailer->empty()) break;
      }
      done_ = true;
    }
    remaining_ = n;
    return {};
  }

  std::function<std::size_t(char*, std::size_t)> readSome_;
  std::function<std::optional<std::string>()> readLine_;
  long long remaining_;
  bool chunked_;
  bool done_;  // an empty body is finished before the first read
  std::function<void()> sendContinue_;
};

// Buffers small answers to send them with a Content-Length; switches to chunked transfer
// when the handler flushes or writes more than the buffer holds.
class ConnectionWriter : public ResponseWriter {
 public:
  ConnectionWriter(int fd, const Request& req, bool& keepAlive)
      : fd_(fd), req_(req), keepAlive_(keepAlive) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }

  // Before headers are sent, data collects in buffer_ and its first 512 bytes are kept for
  // sniffing. Data that would overflow 64 KiB first sends the headers, which switches to chunked
  // when no length was set. After that, the buffer goes out whenever it reaches the limit.
  bool write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    // Bodies of 1xx, 204 and 304 replies are dropped while still reporting success.
    if (!bodyAllowed()) return true;
    if (!headersSent_) {
      if (sniffHead_.size() < 512) sniffHead_.append(data.substr(0, 512 - sniffHead_.size()));
      if (buffer_.size() + data.size() <= kWriteBufferLimit) {
        buffer_.append(data);
        return true;
      }
      if (!sendHeaders(false)) return false;
    }
    buffer_.append(data);
    if (buffer_.size() >= kWriteBufferLimit) return sendBuffer();
    return true;
  }

  bool flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!headersSent_ && !sendHeaders(false)) return false;
    return sendBuffer();
  }

  // With a known length and no chunking the kernel copies the file straight to the socket.
  bool writeFile(int fd, long long offset, long long length) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!bodyAllowed() || req_.method == "HEAD") return true;
    // Before headers are sent and without a declared Content-Length, the file goes through
    // write(). There it can be buffered, measured or chunked.
    if (!headersSent_ && !headers_.has("Content-Length")) {
      return ResponseWriter::writeFile(fd, offset, length);
    }
    if (!headersSent_ && !sendHeaders(false)) return false;
    if (chunked_) return ResponseWriter::writeFile(fd, offset, length);
    // Buffered bytes must leave first so they precede the file data on the wire.
    if (!sendBuffer()) return false;
    while (length > 0) {
      // sendfile gets a copy of the offset and sends at most 1 GiB per call. The loop advances
      // offset and length by what was actually sent.
      off_t off = offset;
      ssize_t n =
          ::sendfile(fd_, fd, &off, static_cast<std::size_t>(std::min<long long>(length, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = true;
        keepAlive_ = false;
        return false;
      }
      if (n == 0) {  // the file shrank under us; the promised length can no longer be kept
        failed_ = true;
        keepAlive_ = false;
        return false;
      }
      offset += n;
      length -= n;
    }
    return true;
  }

  // Completes the answer after the handler returned.
  void finish() {
    if (status_ == 0) status_ = 200;
    if (failed_) return;
    // If headers were never sent, the whole body is still in buffer_ and goes out with an exact
    // Content-Length. Otherwise the rest is sent, and a chunked reply ends with the zero-size last
    // chunk.
    if (!headersSent_) {
      if (!sendHeaders(true)) return;
      sendBuffer();
      return;
    }
    sendBuffer();
    if (chunked_ && !failed_) sendRaw("0\r\n\r\n");
  }

  bool failed() const { return failed_; }

 private:
  bool bodyAllowed() const {
    return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200));
  }

  bool sendRaw(std::string_view data) {
    if (!sendAll(fd_, data)) {
      failed_ = true;
      keepAlive_ = false;
      return false;
    }
    return true;
  }

  bool sendBuffer() {
    // An empty buffer sends nothing, so no empty chunk, which would mark the end of the body, is
    // ever emitted early.
    if (buffer_.empty()) return !failed_;
    std::string out;
    if (chunked_) {
      // Chunk framing is the hex size, CRLF, the data, then CRLF; e.g. 300 bytes get the prefix
      // "12c\r\n".
      out = fmt::format("{:x}\r\n", buffer_.size());
      out += buffer_;
      out += "\r\n";
    } else {
      out.swap(buffer_);
    }
    buffer_.clear();
    // For HEAD the buffered body is discarded and nothing reaches the wire.
    if (req_.method == "HEAD") return true;
    return sendRaw(out);
  }

  // complete means the handler has returned, so buffer_ holds the entire body.
  bool sendHeaders(bool complete) {
    headersSent_ = true;
    // The type is sniffed only when the handler set none, a body is allowed, and some body was
    // written.
    if (!headers_.has("Content-Type") && bodyAllowed() && !(complete && buffer_.empty())) {
      headers_.set("Content-Type", sniffContentType(sniffHead_));
    }
    if (bodyAllowed()) {
      if (complete && !headers_.has("Content-Length") && !headers_.has("Transfer-Encoding")) {
        // A HEAD reply with nothing buffered omits Content-Length rather than claiming 0.
        if (req_.method != "HEAD" || !buffer_.empty()) {
          headers_.set("Content-Length", std::to_string(buffer_.size()));
        }
      } else if (!headers_.has("Content-Length")) {
        // Without a length, HTTP/1.1 falls back to chunked transfer. An HTTP/1.0 client can only
        // see the end of the body when the connection closes, so keep-alive is dropped.
        if (req_.proto == "HTTP/1.1") {
          chunked_ = true;
          headers_.set("Transfer-Encoding", "chunked");
        } else {
          keepAlive_ = false;
        }
      }
    } else {
      headers_.remove("Content-Length");
    }
    if (!headers_.has("Date")) headers_.set("Date", formatHTTPDate(std::time(nullptr)));
    if (!keepAlive_) headers_.set("Connection", "close");

    // The status line always says HTTP/1.1, whichever version the client used.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
    for (const auto& [k, v] : headers_.fields()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    // A complete fixed-length body goes out in the same send as the head.
    if (complete && req_.method != "HEAD" && bodyAllowed() && !chunked_) {
      head += buffer_;
      buffer_.clear();
    }
    return sendRaw(head);
  }

  int fd_;
  const Request& req_;
  bool& keepAlive_;
  Headers headers_;
  int status_ = 0;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string buffer_;
  std::string sniffHead_;
};

}  // namespace

namespace {

// Parses the request line and the header block into req. Returns 0 when it succeeded, -1 when
// the connection ended before a request, or the status of the error reply.
int parseRequestHead(detail::Connection& conn, Request& req) {
  std::size_t budget = kMaxHeaderBytes;
  std::optional<std::string> line;
  do {  // blank lines before a request are allowed
    line = conn.readLine(budget);
    if (!line) return conn.broken && budget == kMaxHeaderBytes ? -1 : (conn.broken ? -1 : 431);
  } while (line->empty());

  // A request line with more or fewer than three space-separated fields gets a 400.
  auto parts = splitString(*line, ' ');
  if (parts.size() != 3) return 400;
  req.method = parts[0];
  req.target = parts[1];
  req.proto = parts[2];
  if (req.proto != "HTTP/1.1" && req.proto != "HTTP/1.0") return 505;
  if (req.method.empty() || req.target.empty()) return 400;

  std::string target = req.target;
  // An absolute-form target is cut down to its path and query, and its host part is discarded.
  // Nothing after the host gives "/".
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t hostStart = target.find("//") + 2;
    std::size_t slash = target.find('/', hostStart);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  std::size_t q = target.find('?');
  std::string rawPath = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  // Besides origin-form paths starting with '/', only "*" is accepted.
  if (rawPath != "*" && !rawPath.starts_with('/')) return 400;
  auto path = pathUnescape(rawPath);
  if (!path) return 400;
  req.path = std::move(*path);

  for (;;) {
    line = conn.readLine(budget);
    if (!line) return conn.broken ? -1 : 431;
    if (line->empty()) break;
    // Folded continuation lines, which start with a space or tab, are rejected. So are header
    // names containing whitespace.
    if (line->front() == ' ' || line->front() == '\t') return 400;
    std::size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return 400;
    std::string name = line->substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) return 400;
    req.headers.add(name, std::string(trimSpace(std::string_view(*line).substr(colon + 1))));
  }
  req.host = req.header("Host");
  // HTTP/1.1 requires a Host header; HTTP/1.0 may omit it.
  if (req.proto == "HTTP/1.1" && !req.headers.has("Host")) return 400;
  return 0;
}

// Keep-alive unless the client asked to close (or speaks HTTP/1.0 without asking to keep).
bool wantsKeepAlive(const Request& req) {
  // The first recognised token decides, so "keep-alive, close" keeps the connection.
  std::string connection = req.header("Connection");
  for (const std::string& token : splitString(connection, ',')) {
    if (equalFold(trimSpace(token), "close")) return false;
    if (equalFold(trimSpace(token), "keep-alive")) return true;
  }
  return req.proto == "HTTP/1.1";
}

// Sends a minimal plain-text reply whose body repeats the status, always with Connection: close.
// Send failures are ignored because the caller closes next.
void replyAndClose(int fd, int status) {
  std::string text = status == 431 ? "431 Request Header Fields Too Large"
                                   : fmt::format("{} {}", status, statusText(status));
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, statusText(status), text.size(), text);
  sendAll(fd, out);
}

// Runs the heap-allocated task and frees it, taking ownership from serve.
void* connectionThread(void* arg) {
  auto* task = static_cast<std::function<void()>*>(arg);
  (*task)();
  delete task;
  return nullptr;
}

}  // namespace

Server::Server(Handler handler)
    : handler_(std::move(handler)), watcher_(std::make_unique<DisconnectWatcher>()) {}

// Waits until every connection thread has removed its entry, since those threads still use this
// object.
Server::~Server() {
  close();
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [this] { return connections_.empty(); });
}

Status Server::listen(const std::string& host, const std::string& port) {
  std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host binds all interfaces via AI_PASSIVE, and the first address that binds and
  // listens is used. Port "0" gets a free port, which boundPort_ records.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc)));
  int lastErr = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      boundPort_ = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      listenFd_ = fd;
      ::freeaddrinfo(res);
      return {};
    }
    lastErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // On failure the last errno from socket, bind or listen is reported.
  return fail(Error::wrap(fmt::format("listen tcp {}", address), errnoError("bind", lastErr)));
}

Status Server::serve() {
  while (!closing_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    // The 200 ms poll timeout lets the loop notice closing_ without any other wakeup.
    int ready = ::poll(&pfd, 1, 200);
    if (closing_) break;
    if (ready <= 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // When out of descriptors, the loop pauses 10 ms so it does not spin while connections
      // close.
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conn->remoteAddr = formatAddress(addr);
    {
      std::lock_guard lock(mu_);
      conn->id = nextId_++;
      // The connection is registered before its thread starts, so close and shutdown can reach it
      // at once.
      connections_[conn->id] = conn;
    }
    // The lambda holds a shared_ptr copy, which keeps the Connection alive until the thread ends.
    auto* task = new std::function<void()>([this, conn] { runConnection(conn); });
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // If the thread cannot be created, the connection is closed and unregistered right here.
    if (pthread_create(&thread, &attr, connectionThread, task) != 0) {
      delete task;
      ::close(fd);
      std::lock_guard lock(mu_);
      connections_.erase(conn->id);
    }
    pthread_attr_destroy(&attr);
  }
  closeListener();
  // serve always ends with this kServerClosed error once closing_ is set.
  return fail("http: Server closed", kServerClosed);
}

void Server::closeListener() {
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void Server::runConnection(const std::shared_ptr<Connection>& conn) {
  // Loops for as long as requests keep the connection alive. Erasing the entry and notifying
  // idleCv_ under mu_ is what the destructor and shutdown wait for.
  while (!closing_ && serveOneRequest(conn)) {
  }
  std::lock_guard lock(mu_);
  ::close(conn->fd);
  connections_.erase(conn->id);
  idleCv_.notify_all();
}

bool Server::serveOneRequest(const std::shared_ptr<Connection>& conn) {
  Request req;
  int parsed = parseRequestHead(*conn, req);
  // -1 means the socket ended or failed before a head arrived, so the connection closes without a
  // reply.
  if (parsed < 0) return false;
  {
    std::lock_guard lock(mu_);
    // Checked under mu_, so a shutdown either counts this request as active or the request never
    // starts.
    if (closing_) return false;
    conn->idle = false;
    ++activeRequests_;
  }
  // The guard also runs on the early error returns below. activeRequests_ therefore always drops
  // back and waiters are woken.
  struct Idle {  // back to idle whatever way the request ends
    Server* server;
    Connection* conn;
    ~Idle() {
      std::lock_guard lock(server->mu_);
      conn->idle = true;
      conn->requestContext.reset();
      --server->activeRequests_;
      server->idleCv_.notify_all();
    }
  } idleGuard{this, conn.get()};
  // Parse errors are answered with their status, and then the connection closes.
  if (parsed > 0) {
    replyAndClose(conn->fd, parsed);
    return false;
  }

  req.remoteAddr = conn->remoteAddr;
  bool chunked = false;
  long long length = 0;
  // Transfer-Encoding wins over Content-Length. Any coding other than chunked gets 501, and an
  // unparsable or negative Content-Length gets 400.
  if (auto te = req.header("Transfer-Encoding"); !te.empty()) {
    if (!equalFold(trimSpace(te), "chunked")) {
      replyAndClose(conn->fd, 501);
      return false;
    }
    chunked = true;
    length = -1;
  } else if (auto cl = req.header("Content-Length"); !cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || p != cl.data() + cl.size() || length < 0) {
      replyAndClose(conn->fd, 400);
      return false;
    }
  }
  req.contentLength = length;
  bool keepAlive = wantsKeepAlive(req);
  std::function<void()> sendContinue;
  // 100 Continue is offered only on HTTP/1.1 when a body may follow; a chunked body has length -1,
  // so it qualifies.
  if (equalFold(req.header("Expect"), "100-continue") && req.proto == "HTTP/1.1" && length != 0) {
    int fd = conn->fd;
    sendContinue = [fd] { sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"); };
  }
  Connection* c = conn.get();
  auto body = std::make_shared<ConnectionBody>(
      [c](char* out, std::size_t n) { return c->readSome(out, n); },
      [c]() {
        // Each chunk-size or trailer line gets its own 4096-byte budget.
        std::size_t budget = 4096;
        return c->readLine(budget);
      },
      chunked ? 0 : length, chunked, std::move(sendContinue));
  req.body = body;

  auto ctx = Context::withCancel(nullptr);
  req.context = ctx;
  {
    std::lock_guard lock(mu_);
    conn->requestContext = ctx;
  }
  // ctx is handed to the watcher while the handler runs and the reply is finished, and it is
  // cancelled after unwatch.
  watcher_->watch(conn->id, conn->fd, ctx);

  // The writer clears keepAlive through its reference when sending fails or an HTTP/1.0 reply has
  // no length.
  ConnectionWriter writer(conn->fd, req, keepAlive);
  handler_(req, writer);
  if (!body->finished()) {
    // Drain a small unread body so that the connection stays usable; close otherwise.
    long long left = body->remaining();
    // Chunked bodies, bodies over 256 KiB and bodies sent with Expect: 100-continue are not
    // drained; the connection closes instead.
    if (left < 0 || left > kMaxDrain || equalFold(req.header("Expect"), "100-continue")) {
      keepAlive = false;
    } else {
      char sink[8192];
      while (left > 0) {
        auto n = body->read(sink, sizeof sink);
        if (!n || *n == 0) {
          keepAlive = false;
          break;
        }
        left -= static_cast<long long>(*n);
      }
    }
  }
  // Set before finish, so Connection: close still appears if headers have not been sent yet.
  if (closing_) keepAlive = false;
  writer.finish();
  watcher_->unwatch(conn->id, conn->fd);
  ctx->cancel();
  // The connection is reused only if keep-alive survived, the reply was fully sent, and the socket
  // never hit end of stream or an error.
  return keepAlive && !writer.failed() && !conn->broken;
}

Status Server::shutdown(std::chrono::steady_clock::duration limit) {
  // After this, serveOneRequest refuses new requests once their head is parsed, and the accept
  // loop exits.
  closing_ = true;
  closeListener();
  std::unique_lock lock(mu_);
  for (auto& [id, conn] : connections_) {
    if (conn->idle) ::shutdown(conn->fd, SHUT_RDWR);
  }
  // The predicate runs on every wakeup and also shuts connections that became idle meanwhile,
  // which ends their wait for another request. On timeout the call returns kDeadlineExceeded and
  // leaves active requests running.
  bool drained = idleCv_.wait_for(lock, limit, [this] {
    for (auto& [id, conn] : connections_) {
      if (conn->idle) ::shutdown(conn->fd, SHUT_RDWR);
    }
    return activeRequests_ == 0;
  });
  if (!drained) return fail("context deadline exceeded", kDeadlineExceeded);
  return {};
}

// Unlike shutdown, this tears down every connection and cancels each active request's context
// without waiting.
void Server::close() {
  closing_ = true;
  closeListener();
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : connections_) {
    ::shutdown(conn->fd, SHUT_RDWR);
    if (conn->requestContext) conn->requestContext->cancel();
  }
}

}  // namespace qv::http
