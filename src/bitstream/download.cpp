/*
 * Fetches one bitstream file over HTTP with libcurl and installs it in place of the existing copy.
 * The header callback tracks the status and Last-Modified of the latest answer. The body callback
 * writes only a 200 answer into "<target>.tmp", which downloadBitstreamFile then syncs, dates and
 * renames over the target. ArtifactLock serialises work on one dir/artifact key across threads
 * through a process-wide table.
 */
#include "bitstream/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <optional>

#include "bitstream/digest_cache.h"
#include "core/go_format.h"
#include "core/text.h"
#include "core/timings.h"
#include "http/http_date.h"
#include "http/reply.h"

namespace qv::bitstream {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs exactly once, before any handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, filled by libcurl's callbacks.
struct Exchange {
  std::string tempPath;
  int fd = -1;
  long status = 0;         // of the answer whose headers came last
  std::string statusText;  // "404 Not Found"
  std::string lastModified;
  std::optional<Error> writeError;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  line = trimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim answer): forget the previous one's fields.
    ex->lastModified.clear();
    ex->status = 0;
    ex->statusText.clear();
    if (auto space = line.find(' '); space != std::string_view::npos) {
      std::string_view rest = trimSpace(line.substr(space));
      ex->statusText = rest;
      std::string_view code = rest.substr(0, rest.find(' '));
      // From "HTTP/1.1 404 Not Found" the text becomes "404 Not Found" and the code 404. From
      // "HTTP/2 200" the text is only "200". A code that cannot be parsed leaves 0.
      std::from_chars(code.data(), code.data() + code.size(), ex->status);
    }
    // Returning any count other than the one given would make libcurl abort the transfer.
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    if (http::equalFold(trimSpace(name), "Last-Modified")) {
      ex->lastModified = trimSpace(line.substr(colon + 1));
    }
  }
  return size * n;
}

Status openTemp(Exchange& ex) {
  ex.fd = ::open(ex.tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (ex.fd < 0) return fail(errnoError("open " + ex.tempPath, errno));
  return {};
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t total = size * n;
  if (ex->status != 200) return total;  // bodies of other answers are not kept
  // The temporary file is opened on the first byte of a 200 body, so a 304 or an error answer
  // never creates or truncates it.
  if (ex->fd < 0) {
    if (auto s = openTemp(*ex); !s) {
      ex->writeError = s.error();
      // CURL_WRITEFUNC_ERROR aborts the transfer; writeError keeps the real cause for the caller.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  std::size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(ex->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ex->writeError = errnoError("write " + ex->tempPath, errno);
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<std::size_t>(w);
  }
  return total;
}

std::string statusLine(long code, const std::string& text) {
  // HTTP/2 answers carry no reason phrase.
  if (text.empty() || text == std::to_string(code)) {
    // An HTTP/2 text of "200" becomes "200 OK", built from the standard reason phrase.
    return fmt::format("{} {}", code, http::statusText(static_cast<int>(code)));
  }
  return text;
}

struct LockTable {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> held;
};

LockTable& lockTable() {
  static LockTable t;
  return t;
}

}  // namespace

ArtifactLock::ArtifactLock(const std::string& dir, const std::string& artifact)
    : key_(dir + "/" + artifact) {
  auto& t = lockTable();
  std::unique_lock lock(t.mu);
  // Blocks until no other holder has this dir/artifact key; different keys never wait on each
  // other.
  t.cv.wait(lock, [&] { return !t.held.contains(key_); });
  t.held[key_] = true;
}

ArtifactLock::~ArtifactLock() {
  auto& t = lockTable();
  {
    std::lock_guard lock(t.mu);
    t.held.erase(key_);
  }
  // notify_all is used because waiters for other keys share the condition variable, and each one
  // rechecks its own key.
  t.cv.notify_all();
}

Status downloadBitstreamFile(const std::string& baseURL, const std::string& fileName,
                             const std::string& dir) {
  initCurlOnce();
  std::string target = dir + "/" + fileName;
  std::string url = baseURL + "/" + fileName;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot start an HTTP client");
  curl_slist* headers = nullptr;
  struct stat st {};
  // An existing target's modification time becomes If-Modified-Since, letting the server answer
  // 304. That time is set from Last-Modified below, so the two match on the next run.
  if (::stat(target.c_str(), &st) == 0) {
    headers = curl_slist_append(
        headers, ("If-Modified-Since: " + http::formatHTTPDate(st.st_mtim.tv_sec)).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);

  Exchange ex;
  ex.tempPath = target + ".tmp";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, also for each of the up to 10 redirects that are followed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which a multithreaded program
  // needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timings().bitstreamDownloadTimeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  auto dropTemp = [&] {
    if (ex.fd >= 0) ::close(ex.fd);
    ex.fd = -1;
    ::unlink(ex.tempPath.c_str());
  };
  // Checked before rc: a callback failure also makes the transfer fail, but only writeError names
  // the cause.
  if (ex.writeError) {
    dropTemp();
    return fail(*ex.writeError);
  }
  if (rc != CURLE_OK) {
    bool started = ex.fd >= 0;
    if (started) dropTemp();
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail(fmt::format("Get {}: {}", quote(url), why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Not modified: the existing file stays as it is and nothing was written.
  if (code == 304) return {};
  if (code != 200) return fail(fmt::format("HTTP {}: {}", code, statusLine(code, ex.statusText)));

  if (ex.fd < 0) {  // an empty body
    // A 200 without a body still produces an empty file that replaces the target.
    if (auto s = openTemp(ex); !s) return fail(s.error());
  }
  // Syncing before the rename keeps a crash from leaving a target whose contents never reached the
  // disk.
  if (::fsync(ex.fd) != 0) {
    Error err = errnoError("sync " + ex.tempPath, errno);
    dropTemp();
    return fail(err);
  }
  if (::close(ex.fd) != 0) {
    // The descriptor is released even when close fails, so it must not be closed again.
    ex.fd = -1;
    Error err = errnoError("close " + ex.tempPath, errno);
    ::unlink(ex.tempPath.c_str());
    return fail(err);
  }
  ex.fd = -1;
  // Access and modification times are set to Last-Modified. A missing or unparsable header, or a
  // failing call, leaves the download time in place.
  if (auto when = http::parseHTTPDate(ex.lastModified)) {
    timespec times[2] = {{*when, 0}, {*when, 0}};
    ::utimensat(AT_FDCWD, ex.tempPath.c_str(), times, 0);
  }
  // The temporary file sits in the same directory, so rename replaces the target in one step.
  // Readers see either the old file or the new one, never a partial one.
  if (::rename(ex.tempPath.c_str(), target.c_str()) != 0) {
    return fail(errnoError("rename " + ex.tempPath + " " + target, errno));
  }
  // Drops the old digest and advances the cache generation, so a still-running hash of the
  // previous file is not stored.
  invalidateSHA256Cache(target);
  return {};
}

}  // namespace qv::bitstream
