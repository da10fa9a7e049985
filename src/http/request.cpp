/*
 * Gives request accessors for query parameters and cookies, an in-memory body reader, whole-body
 * reading under a size cap, and a builder of requests for handler tests. Each query lookup
 * reparses rawQuery, so every call pays for a parse.
 */
#include "http/request.h"

#include <cstring>

#include "core/text.h"
#include "http/url.h"

namespace qv::http {

Result<std::size_t> StringBodyReader::read(char* buf, std::size_t n) {
  // pos_ never exceeds data_.size(), so the subtraction cannot wrap. Once everything is read, k is
  // 0, which is the end-of-body signal.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::optional<std::string> Request::findQuery(std::string_view key) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    // Returns the first pair whose key matches. Later duplicates are only reachable through
    // queryValues.
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Request::query(std::string_view key) const { return findQuery(key).value_or(""); }

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Scans every Cookie header and each ';'-separated item in it. The first item whose trimmed name
  // equals name wins, and a value wrapped in double quotes loses them, e.g. a="x y" gives x y.
  for (const std::string& line : headers.values("Cookie")) {
    for (const std::string& part : splitString(line, ';')) {
      std::string_view item = trimSpace(part);
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos || trimSpace(item.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<std::string> readBody(Request& req, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = req.body->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so a body of exactly limit bytes is accepted and one byte more
    // fails.
    if (out.size() + *n > limit) return fail("http: request body too large", kTooLarge);
    out.append(buf, *n);
  }
}

Request makeRequest(std::string method, std::string target, std::string body) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  std::size_t q = target.find('?');
  // A path that fails to unescape is stored raw rather than rejected, and the query never takes
  // part in the path.
  req.path = pathUnescape(target.substr(0, q)).value_or(target.substr(0, q));
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.host = "127.0.0.1:3334";
  req.headers.set("Host", req.host);
  req.remoteAddr = "127.0.0.1:40000";
  req.contentLength = static_cast<long long>(body.size());
  req.body = std::make_shared<StringBodyReader>(std::move(body));
  return req;
}

}  // namespace qv::http
