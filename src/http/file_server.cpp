/*
 * Serves files under a root directory, with conditional requests, byte ranges and directory
 * handling. fileServer maps the URL path to a cleaned file path, opens it once and branches on it.
 * A directory is redirected to its slash form, then served through its index.html or a generated
 * listing; anything else goes to serveOpenFile. serveOpenFile sets Last-Modified, answers 304 or
 * 412 when the conditional headers call for it, and picks a content type. It then sends the whole
 * file, one range, or a multipart/byteranges body. fileServer closes the descriptor after serving
 * returns.
 */
#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <vector>

#include "core/text.h"
#include "http/content_type.h"
#include "http/http_date.h"
#include "http/reply.h"
#include "http/router.h"
#include "http/url.h"

namespace qv::http {
namespace {

// start is a byte offset from the file's start, and length a byte count.
struct ByteRange {
  long long start;
  long long length;
};

// Parses "bytes=a-b,c-,-n" against the size. Nothing when the header is malformed or no range
// overlaps the file (416); an empty list means "serve everything".
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, long long size) {
  std::vector<ByteRange> ranges;
  // With no Range header, the empty list serves the whole file.
  if (header.empty()) return ranges;
  if (!header.starts_with("bytes=")) return std::nullopt;
  bool noOverlap = false;
  for (const std::string& part : splitString(header.substr(6), ',')) {
    std::string_view spec = trimSpace(part);
    if (spec.empty()) continue;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trimSpace(spec.substr(0, dash));
    std::string_view b = trimSpace(spec.substr(dash + 1));
    auto number = [](std::string_view t) -> std::optional<long long> {
      long long v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
      return v;
    };
    ByteRange r{};
    // Suffix form "-n" takes the last n bytes, clamped to the file. With size 1000, "-300" gives
    // start 700 and length 300, and "-5000" gives start 0 and length 1000.
    if (a.empty()) {
      auto n = number(b);
      if (!n) return std::nullopt;
      if (*n > size) *n = size;
      r = {size - *n, *n};
    } else {
      auto start = number(a);
      if (!start) return std::nullopt;
      // A start at or past the end drops only this spec, and 416 follows only when every spec was
      // dropped. With size 1000, "bytes=2000-,0-9" serves bytes 0 to 9.
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      long long end = size - 1;
      if (!b.empty()) {
        auto e = number(b);
        if (!e || *start > *e) return std::nullopt;
        // An end past the file is clamped: with size 1000, "500-5000" gives start 500 and length
        // 500.
        end = std::min(*e, size - 1);
      }
      r = {*start, end - *start + 1};
    }
    ranges.push_back(r);
  }
  if (noOverlap && ranges.empty()) return std::nullopt;
  return ranges;
}

bool sendRange(ResponseWriter& w, int fd, long long offset, long long length) {
  return w.writeFile(fd, offset, length);
}

// 304/412 answers of the conditional headers; true when the request has been answered.
bool answerConditional(Request& req, ResponseWriter& w, std::time_t modified) {
  // Checked first and for every method: a file changed after the given date answers 412.
  if (auto since = parseHTTPDate(req.header("If-Unmodified-Since")); since && modified > *since) {
    w.writeHeader(412);
    return true;
  }
  if (req.method == "GET" || req.method == "HEAD") {
    // When If-None-Match is present, If-Modified-Since is ignored. The 304 drops the body headers
    // but repeats Last-Modified.
    if (auto since = parseHTTPDate(req.header("If-Modified-Since"));
        since && modified <= *since && !req.headers.has("If-None-Match")) {
      w.header().remove("Content-Type");
      w.header().remove("Content-Length");
      w.header().set("Last-Modified", formatHTTPDate(modified));
      w.writeHeader(304);
      return true;
    }
  }
  return false;
}

void serveDirectoryListing(Request& req, ResponseWriter& w, const std::string& dir,
                           std::time_t modified) {
  if (answerConditional(req, w, modified)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    writeError(w, 500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // fstatat with flag 0 follows symbolic links, so a link to a directory is also listed with a
    // trailing slash.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const std::string& name : names) {
    // The href is path-escaped and then HTML-escaped, and the text is HTML-escaped. So names with
    // spaces, quotes or angle brackets still link to themselves.
    body += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(pathEscape(name)), htmlEscape(name));
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Last-Modified", formatHTTPDate(modified));
  w.writeHeader(200);
  if (req.method != "HEAD") w.write(body);
}

void localRedirect(Request& req, ResponseWriter& w, const std::string& location) {
  std::string target = location;
  // The query string is carried over to the redirect target.
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

int openFailureStatus(int err) {
  if (err == EACCES || err == EPERM) return 403;
  // Missing paths and bad names map to 404, permission errors to 403, and anything else to 500.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EINVAL) return 404;
  return 500;
}

void writeOpenFailure(ResponseWriter& w, int err) {
  int status = openFailureStatus(err);
  writeError(w, status,
             status == 404   ? "404 page not found"
             : status == 403 ? "403 Forbidden"
                             : "500 Internal Server Error");
}

}  // namespace

void serveOpenFile(Request& req, ResponseWriter& w, int fd, const std::string& name, long long size,
                   std::time_t modified) {
  // Set before the conditional check, so 412 and 304 answers carry it too.
  w.header().set("Last-Modified", formatHTTPDate(modified));
  if (answerConditional(req, w, modified)) return;

  // A Content-Type set before the call wins over both the extension and sniffing.
  std::string type = w.header().get("Content-Type");
  if (type.empty()) {
    type = contentTypeByExtension(name);
    if (type.empty()) {
      char head[512];
      // pread reads from offset 0 without moving the descriptor's position. A failed read sniffs
      // an empty head, which gives text/plain.
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      type = sniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    w.header().set("Content-Type", type);
  }

  std::string rangeHeader = req.header("Range");
  if (auto ifRange = req.header("If-Range"); !ifRange.empty()) {
    auto date = parseHTTPDate(ifRange);
    // An If-Range that is not a date, or is a date older than the file, drops the Range header, so
    // the whole file is sent with 200.
    if (!date || modified > *date) rangeHeader.clear();
  }
  auto ranges = parseRanges(rangeHeader, size);
  if (!ranges) {
    w.header().set("Content-Range", fmt::format("bytes */{}", size));
    writeError(w, 416, "invalid range: failed to overlap");
    return;
  }
  // Overlapping ranges count twice. With size 100, "bytes=0-79,20-99" totals 160 bytes and falls
  // back to the full file.
  long long total = 0;
  for (auto& r : *ranges) total += r.length;
  if (total > size) ranges->clear();  // a client asking for more than the file gets the file

  w.header().set("Accept-Ranges", "bytes");
  if (ranges->empty()) {
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    if (req.method != "HEAD") sendRange(w, fd, 0, size);
    return;
  }
  if (ranges->size() == 1) {
    auto r = ranges->front();
    w.header().set("Content-Range",
                   fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    w.header().set("Content-Length", std::to_string(r.length));
    w.writeHeader(206);
    if (req.method != "HEAD") sendRange(w, fd, r.start, r.length);
    return;
  }
  // The boundary is 32 hex digits built from two random_device draws.
  std::string boundary =
      fmt::format("{:016x}{:016x}", std::random_device{}(), std::random_device{}());
  std::vector<std::string> partHeaders;
  long long length = 0;
  for (auto& r : *ranges) {
    partHeaders.push_back(
        fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                    boundary, r.start, r.start + r.length - 1, size, type));
    // Content-Length is computed in advance from every part header, each range's bytes and the
    // closing line. The body written below must add up to exactly this.
    length += static_cast<long long>(partHeaders.back().size()) + r.length;
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  length += static_cast<long long>(closing.size());
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(206);
  if (req.method == "HEAD") return;
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    // A failed write stops the body, and the closing boundary is then not sent.
    if (!w.write(partHeaders[i]) || !sendRange(w, fd, (*ranges)[i].start, (*ranges)[i].length))
      return;
  }
  w.write(closing);
}

Handler fileServer(std::string root, std::string stripPrefix) {
  return [root = std::move(root), stripPrefix = std::move(stripPrefix)](Request& req,
                                                                        ResponseWriter& w) {
    std::string urlPath = req.path;
    if (!stripPrefix.empty()) {
      if (!urlPath.starts_with(stripPrefix)) {
        notFound(w);
        return;
      }
      urlPath = urlPath.substr(stripPrefix.size());
    }
    // A path without a leading slash is treated as rooted.
    if (!urlPath.starts_with('/')) urlPath.insert(urlPath.begin(), '/');
    // A path with a NUL byte is refused, because open() would cut the name at it.
    if (urlPath.find('\0') != std::string::npos) {
      notFound(w);
      return;
    }

    // A request for index.html by name is redirected to its directory, so each page has one URL.
    if (urlPath.ends_with("/index.html")) {
      localRedirect(req, w, "./");
      return;
    }
    std::string name = cleanPath(urlPath);
    // The trailing slash is cut, except for "/" itself, so the last element can be taken as base
    // below.
    if (name.size() > 1 && name.ends_with('/')) name.pop_back();
    std::string fsPath = root + name;

    int fd = ::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      writeOpenFailure(w, errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      writeError(w, 500, "500 Internal Server Error");
      return;
    }
    std::string base = name.substr(name.rfind('/') + 1);
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      // Example: "/docs" names a directory and redirects to "docs/", which the browser resolves
      // against the request path.
      if (!urlPath.ends_with('/')) {
        localRedirect(req, w, pathEscape(base) + "/");
        return;
      }
      std::string index = fsPath + (fsPath.ends_with('/') ? "" : "/") + "index.html";
      int indexFd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat ist {};
      // index.html is served only when it is a regular file; otherwise the listing is built.
      if (indexFd >= 0 && ::fstat(indexFd, &ist) == 0 && S_ISREG(ist.st_mode)) {
        // The name passed is "index.html", so the content type comes from the .html extension.
        serveOpenFile(req, w, indexFd, "index.html", ist.st_size, ist.st_mtime);
        ::close(indexFd);
        return;
      }
      if (indexFd >= 0) ::close(indexFd);
      serveDirectoryListing(req, w, fsPath, st.st_mtime);
      return;
    }
    // A file asked for with a trailing slash redirects to "../name", the same file without the
    // slash.
    if (urlPath.ends_with('/')) {
      ::close(fd);
      localRedirect(req, w, "../" + pathEscape(base));
      return;
    }
    serveOpenFile(req, w, fd, base, st.st_size, st.st_mtime);
    ::close(fd);
  };
}

}  // namespace qv::http
