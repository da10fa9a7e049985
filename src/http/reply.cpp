/*
 * Builds common replies on any ResponseWriter: plain-text errors, compact JSON, redirects with a
 * short HTML note, and the reason phrase for a status code. It also holds the default writeFile,
 * which copies a file range through write(). Each helper sets its headers before calling
 * writeHeader, because headers can only change until the status goes out. It then writes the body
 * in a single write call. statusText also supplies the reason phrase for the status line the
 * server builds.
 */
#include "http/reply.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/text.h"

namespace qv::http {

// Copies the range in 64 KiB pieces with pread, so the descriptor's own file offset is never
// moved. Each piece goes through write(), which lets a subclass buffer or chunk it. Example:
// length 150000 gives reads of 65536, 65536 and 18928 bytes.
bool ResponseWriter::writeFile(int fd, long long offset, long long length) {
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    auto want =
        static_cast<std::size_t>(std::min<long long>(length, static_cast<long long>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    // An interrupted read is retried. A read of 0 bytes means the file ended before length was
    // reached, and it fails the call just as an error does.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

// Codes not listed, such as 418, give an empty view. Every view points at a string literal, so it
// stays valid for the whole program.
std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  // Drops any Content-Length set earlier, since it would describe the body the handler meant to
  // send rather than this message plus a line feed.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void methodNotAllowed(ResponseWriter& w) { writeError(w, 405, "Method Not Allowed"); }

namespace {
template <typename Json>
void writeJSONImpl(ResponseWriter& w, int status, const Json& value) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  // An indent of -1 gives compact one-line output. error_handler_t::replace substitutes invalid
  // UTF-8 in strings instead of throwing.
  std::string body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  body.push_back('\n');
  w.write(body);
}
}  // namespace

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSONImpl(w, status, value);
}
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSONImpl(w, status, value);
}

void redirect(const Request& req, ResponseWriter& w, std::string_view location, int status) {
  w.header().set("Location", std::string(location));
  // Only when the handler set no Content-Type does the helper add its own. HEAD gets the type but
  // no body, and other methods than GET and HEAD get neither.
  bool hadType = w.header().has("Content-Type");
  if (!hadType && (req.method == "GET" || req.method == "HEAD")) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(status);
  if (!hadType && req.method == "GET") {
    // The location is HTML-escaped because it lands inside an attribute. For example, status 301
    // to /x/ writes <a href="/x/">Moved Permanently</a>. followed by a blank line.
    w.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
  }
}

}  // namespace qv::http
