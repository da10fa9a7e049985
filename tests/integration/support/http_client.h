#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv::testing {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string header(const std::string& name) const;         // first value, case-insensitive
  std::vector<std::string> headerValues(const std::string& name) const;
  std::string error;  // transport error, empty on success
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  long timeoutMs = 30000;
  bool pathAsIs = true;  // send ".." and "//" unchanged
  // Called with each piece of the body as it arrives; return false to hang up.
  std::function<bool(const std::string&)> onData;
};

// A real HTTP exchange through libcurl; redirects are not followed.
HttpResponse httpDo(const HttpRequest& req);
HttpResponse httpGet(const std::string& url, std::vector<std::string> headers = {});

}  // namespace qv::testing
