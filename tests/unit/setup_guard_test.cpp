#include <gtest/gtest.h>

#include <string>

#include "auth/login_api.h"
#include "auth/login_pages.h"
#include "auth/password_store.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::auth {
namespace {

TEST(SetupGuard, OnlyThisMachineWithJSONAndMatchingHostAndOrigin) {
  struct Case {
    std::string remote;
    std::string contentType;
    std::string host;
    std::string origin;
    int status;  // 0: allowed
    std::string message;
  } cases[] = {
      {"127.0.0.1:5000", "application/json", "localhost:3334", "", 0, ""},
      {"127.0.0.1:5000", "Application/JSON; charset=utf-8", "127.0.0.1:3334", "", 0, ""},
      {"[::1]:5000", "application/json", "[::1]:3334", "http://[::1]:3334", 0, ""},
      {"127.0.0.1:5000", "application/json", "localhost:3334", "http://LOCALHOST:3334", 0, ""},
      {"192.168.1.9:5000", "application/json", "localhost:3334", "", 403,
       "初期セットアップは localhost からのみ実行できます。"},
      {"127.0.0.1:5000", "text/plain", "localhost:3334", "", 415,
       "Content-Type must be application/json"},
      {"127.0.0.1:5000", "", "localhost:3334", "", 415, "Content-Type must be application/json"},
      {"127.0.0.1:5000", "application/json", "192.168.1.5:3334", "", 403, "invalid Host header"},
      {"127.0.0.1:5000", "application/json", "", "", 403, "invalid Host header"},
      {"127.0.0.1:5000", "application/json", "localhost:3334", "http://evil.example", 403,
       "invalid Origin header"},
      {"127.0.0.1:5000", "application/json", "localhost:3334", "http://localhost:9999", 403,
       "invalid Origin header"},
      {"127.0.0.1:5000", "application/json", "localhost:3334", "null", 403,
       "invalid Origin header"},
      {"127.0.0.1:5000", "application/json", "localhost:3334", "http://evil@localhost:3334", 0, ""},
  };
  for (const auto& c : cases) {
    http::Request req = http::makeRequest("POST", "/api/setup");
    req.remoteAddr = c.remote;
    req.host = c.host;
    req.headers.set("Host", c.host);
    if (!c.contentType.empty()) req.headers.set("Content-Type", c.contentType);
    if (!c.origin.empty()) req.headers.set("Origin", c.origin);
    http::ResponseRecorder w;
    bool allowed = setupRequestAllowed(w, req);
    EXPECT_EQ(allowed, c.status == 0) << c.remote << " " << c.host << " " << c.origin;
    if (c.status != 0) {
      EXPECT_EQ(w.code, c.status) << c.host << " " << c.origin;
      EXPECT_EQ(w.body, c.message + "\n");
    }
  }
}

TEST(SetupPage, RefusedFromAnotherMachineAndFilledOnThisOne) {
  setAuthHash("");
  http::Request remote = http::makeRequest("GET", "/setup");
  remote.remoteAddr = "192.168.1.9:5000";
  http::ResponseRecorder refused;
  setupPageHandler(remote, refused);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body,
            "初期セットアップは localhost からのみ実行できます。サーバー上のブラウザ、または SSH "
            "ポートフォワードを利用してください。\n");

  std::string page = setupPageHTML("<b>&\"'", "3334");
  EXPECT_NE(page.find("&lt;b&gt;&amp;&#34;&#39;:3334"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  for (const std::string& html : {page, std::string(loginPageHTML())}) {
    EXPECT_EQ(html.find("http://"), std::string::npos) << "no external resources";
    EXPECT_EQ(html.find("https://"), std::string::npos) << "no external resources";
    EXPECT_NE(html.find("/favicon.svg"), std::string::npos);
    EXPECT_NE(html.find("lang=\"ja\""), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::auth
