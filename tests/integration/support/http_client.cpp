/*
 * Wraps libcurl's easy interface as one blocking call per request. httpDo configures a handle from
 * an HttpRequest. onHeader collects headers into the response, and onBody collects the body while
 * passing each piece to the caller's onData. httpDo then fills in status and error. The
 * HttpResponse lookups search the collected header list by name, ignoring case.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <strings.h>

namespace qv::testing {

std::string HttpResponse::header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Keeps every match in arrival order, as repeated headers such as Set-Cookie need.
std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

namespace {
struct Exchange {
  HttpResponse* response;
  const HttpRequest* request;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string piece(data, size * n);
  // Returning 0 makes libcurl abort with CURLE_WRITE_ERROR, which httpDo does not report when
  // onData is set; the rejected piece is not appended.
  if (ex->request->onData && !ex->request->onData(piece)) return 0;
  ex->response->body += piece;
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<HttpResponse*>(user);
  std::string line(data, size * n);
  // A status line starts a new response's headers, so only the last response's headers are kept.
  if (line.starts_with("HTTP/")) res->headers.clear();
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    res->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}
}  // namespace

HttpResponse httpDo(const HttpRequest& req) {
  HttpResponse res;
  CURL* curl = curl_easy_init();
  Exchange ex{&res, &req};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // A POST with an empty body still gets POSTFIELDS, so libcurl sends it with a zero-length body.
  if (!req.body.empty() || req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* headers = nullptr;
  for (auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty "Expect:" stops libcurl from adding "Expect: 100-continue", so a body goes out
  // without waiting.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, req.pathAsIs ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &res);
  // Stops libcurl from using signals for timeouts, which matters with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && req.onData))
    res.error = curl_easy_strerror(rc);
  // status stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return res;
}

HttpResponse httpGet(const std::string& url, std::vector<std::string> headers) {
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  return httpDo(req);
}

}  // namespace qv::testing
