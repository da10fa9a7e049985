/*
 * Performs one blocking GET with libcurl and sorts the outcome into a GetReply. A Transfer record
 * goes to libcurl's write callback. That callback hands body pieces to the caller's sink only
 * while the response code is 200, and otherwise records a sink error or that the body was dropped
 * for its status. After the transfer, httpGet weighs the curl result, the final status and those
 * flags to decide whether the failure lies in the request, in the body, or nowhere.
 */
#include "updater/http_get.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "core/build_info.h"
#include "core/go_format.h"

namespace qv::updater {
namespace {

// Runs the process-wide libcurl setup on the first call from any thread; later calls skip it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::optional<Error> sinkError;
  bool droppedForStatus = false;
};

long responseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Returning a count other than n makes libcurl abort the transfer with a write error; the flags
// set here let httpGet tell why it stopped.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (responseCode(t->curl) != 200) {
    // Nobody reads the body of a refused reply: stop the transfer here.
    t->droppedForStatus = true;
    return 0;
  }
  if (auto written = (*t->sink)(std::string_view(data, n)); !written) {
    t->sinkError = written.error();
    return 0;
  }
  return n;
}

}  // namespace

GetReply httpGet(const HttpClient& client, const std::string& url, const BodySink& sink) {
  initCurlOnce();
  GetReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.failure = GetFailure::request;
    reply.error = Error("Get " + quote(url) + ": cannot create an HTTP client");
    return reply;
  }
  Transfer t{curl, &sink, std::nullopt, false};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string agent = "quelvane-webui/" + std::string(kVersion);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (client.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  }

  CURLcode res = curl_easy_perform(curl);
  reply.status = responseCode(curl);
  // errbuf holds libcurl's detailed message when it wrote one; otherwise the generic text for the
  // result code is used.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(res);
  curl_easy_cleanup(curl);

  // Example: a 404 with a body stops in onWrite, giving status 404 and failure none; a timeout
  // after a 200 header gives failure body; a refused connection (status 0) or a failed redirect
  // after a 302 gives failure request.
  if (t.sinkError) {
    reply.failure = GetFailure::body;
    reply.error = *t.sinkError;
  } else if (res == CURLE_OK || t.droppedForStatus) {
    // A complete exchange, or one whose status the caller refuses anyway.
  } else if (reply.status == 200) {
    reply.failure = GetFailure::body;
    reply.error = Error(detail);
  } else if (reply.status != 0 && (reply.status < 300 || reply.status >= 400)) {
    // The status line arrived before the failure; the caller refuses that status.
  } else {
    reply.failure = GetFailure::request;
    reply.error = Error("Get " + quote(url) + ": " + detail);
  }
  return reply;
}

}  // namespace qv::updater
