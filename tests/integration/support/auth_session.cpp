/*
 * Test helpers for password login: they start servers with a known password, pull cookies out of
 * Set-Cookie headers, and turn a successful POST /api/login into a ready "Cookie:" header line.
 */
#include "auth_session.h"

#include <nlohmann/json.hpp>

namespace qv::testing {

ServerProcess::Options withTestPassword(ServerProcess::Options options) {
  options.env["AUTH_PASSWORD"] = kTestPassword;
  return options;
}

std::string setCookieLine(const HttpResponse& res, const std::string& name) {
  for (const std::string& line : res.headerValues("Set-Cookie")) {
    if (line.starts_with(name + "=")) return line;
  }
  return "";
}

std::string setCookieValue(const HttpResponse& res, const std::string& name) {
  std::string line = setCookieLine(res, name);
  if (line.empty()) return "";
  // Drops "name=", then cuts at the first ';': "auth_token=abc; Path=/" gives "abc", and a line
  // with no ';' keeps all of the rest.
  std::string value = line.substr(name.size() + 1);
  return value.substr(0, value.find(';'));
}

std::string loginCookie(const ServerProcess& server, const std::string& password, bool remember) {
  HttpRequest req;
  req.method = "POST";
  req.url = server.baseURL() + "/api/login";
  req.headers = {"Content-Type: application/json"};
  req.body = nlohmann::json{{"password", password}, {"remember", remember}}.dump();
  HttpResponse res = httpDo(req);
  std::string token = setCookieValue(res);
  // A 200 that sets no auth_token counts as a failed login, as does any other status.
  if (res.status != 200 || token.empty()) return "";
  return "Cookie: auth_token=" + token;
}

}  // namespace qv::testing
