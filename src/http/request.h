#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/headers.h"

namespace qv::http {

// Source of a request body. read() returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A body held in memory (tests, and requests without a body).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

struct Request {
  std::string method = "GET";
  std::string target;  // the request target as sent
  std::string path;    // decoded path
  std::string rawQuery;
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;        // the Host header
  std::string remoteAddr;  // "ip:port" or "[ip]:port" of the connection
  bool tls = false;
  // Ends when the client goes away or the handler has returned.
  ContextPtr context = Context::background();
  std::shared_ptr<BodyReader> body = std::make_shared<StringBodyReader>("");
  // Content-Length of the body, or -1 when unknown (chunked).
  long long contentLength = 0;

  std::string header(std::string_view name) const { return headers.get(name); }
  // First value of a query parameter; empty when absent.
  std::string query(std::string_view key) const;
  std::optional<std::string> findQuery(std::string_view key) const;
  std::vector<std::string> queryValues(std::string_view key) const;
  std::optional<std::string> cookie(std::string_view name) const;
};

// Reads the whole body; more than limit bytes gives an error of kind kTooLarge
// with the text "http: request body too large".
Result<std::string> readBody(Request& req, std::size_t limit);

// A request for handler tests: method, target ("/path?query") and body.
Request makeRequest(std::string method, std::string target, std::string body = "");

}  // namespace qv::http
