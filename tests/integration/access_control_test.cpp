/*
 * Starts the server as a separate process and checks its access gate from outside. Before setup,
 * every guarded path points to /setup; after setup, nothing passes without a live session. The
 * tests also cover setup, login, logout, rate limiting and password sources, and what each of them
 * logs. Site gives each server a front end whose files contain SECRET, so any leak shows up in a
 * response body. expectNoneGetsThrough is the shared check, run against kGuardedPaths with three
 * methods for each missing or bad credential. Stderr is read after the requests and checked with
 * unexpectedLogLines against the lines each test allows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "auth_session.h"
#include "core/build_info.h"
#include "http_client.h"
#include "server_process.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// Bodies are compared byte for byte, including the newline the server writes after each reply.
constexpr const char* kUnauthorized = "{\"error\":\"Unauthorized\"}\n";
constexpr const char* kSetupRequired = "{\"error\":\"setup required\",\"setupRequired\":true}\n";
constexpr const char* kOK = "{\"status\":\"ok\"}\n";

// Headers are raw "Name: value" lines. Passing any list replaces the JSON default instead of
// adding to it.
HttpResponse post(const ServerProcess& server, const std::string& path, const std::string& body,
                  std::vector<std::string> headers = {"Content-Type: application/json"}) {
  HttpRequest req;
  req.method = "POST";
  req.url = server.baseURL() + path;
  req.body = body;
  req.headers = std::move(headers);
  return httpDo(req);
}

// The JSON content type is appended to the caller's extras, so a caller passes only what differs,
// such as a forwarding header.
HttpResponse login(const ServerProcess& server, const std::string& password, bool remember,
                   std::vector<std::string> extra = {}) {
  extra.push_back("Content-Type: application/json");
  return post(server, "/api/login",
              nlohmann::json{{"password", password}, {"remember", remember}}.dump(), extra);
}

// A missing file reads as an empty string, not as an error.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A working directory with a front end and a data file whose contents must never leak.
struct Site {
  // Each Site gets its own temporary work directory. favicon.svg carries no marker because it is
  // served without a session.
  Site() : work(makeTempDir("qv-auth-site")) {
    fs::create_directories(work + "/webui/static");
    std::ofstream(work + "/webui/static/index.html") << "SECRET-INDEX";
    std::ofstream(work + "/webui/static/app.js") << "SECRET-SCRIPT";
    std::ofstream(work + "/webui/static/favicon.svg") << "<svg>icon</svg>";
  }
  ~Site() { removeTree(work); }
  ServerProcess::Options options() const {
    ServerProcess::Options o;
    o.workDir = work;
    return o;
  }
  std::string work;
};

// Gives the /data paths a marked file that must never come back without a session.
void addSecretData(const ServerProcess& server) {
  fs::create_directories(server.dataDir() + "/s");
  std::ofstream(server.dataDir() + "/s/secret.txt") << "SECRET-DATA";
}

// Every path that is not public, in plain, encoded and unclean forms.
const std::vector<std::string> kGuardedPaths = {
    "/",
    "/index.html",
    "/app.js",
    "/api/version",
    "/api/settings",
    "/api/config",
    "/api/unknown",
    "/api/data",
    "/api/observation/status",
    "/data",
    "/data/",
    "/data/s/secret.txt",
    "/api%2Fversion",
    "/api/%76ersion",
    "/%61pi/version",
    "/%2Fapi/version",
    "/login/../api/version",
    "/login/..%2Fapi/version",
    "/login%2F..%2Fapi%2Fsettings",
    "/login/../data/s/secret.txt",
    "/setup/../data/s/secret.txt",
    "/api/login/../settings",
    "/api/logout/../version",
    "/api/setup/../config",
    "/favicon.svg/../app.js",
    "/favicon.svg/../api/version",
    "//api/version",
    "/api//version",
    "/./api/version",
    "/api/./version",
    "/api/version/",
    "/api/version?next=/login",
    "/%2e%2e/api/version",
    "/data/%2e%2e/api/version",
    "/data/../webui/static/app.js",
    "/LOGIN",
    "/Login",
    "/login/",
    "/api/login/",
    "/favicon.svg/",
    "/login%00",
    "/login;/../api/version",
    "/data/s/secret.txt%3F/login",
};

// No session: every guarded path is refused the way its decoded form asks (JSON for the API,
// a redirect for the rest), and nothing of the guarded content comes back.
void expectNoneGetsThrough(const ServerProcess& server, const std::vector<std::string>& headers,
                           long apiStatus, const std::string& apiBody,
                           const std::string& redirectTo) {
  // POST sends a password-change body. If any route were reached without a session, the password
  // would change; the session test checks afterwards that the old password still works.
  for (const std::string& path : kGuardedPaths) {
    for (const std::string method : {"GET", "POST", "HEAD"}) {
      HttpRequest req;
      req.method = method;
      req.url = server.baseURL() + path;
      req.headers = headers;
      if (method == "POST") req.body = "{\"authPassword\":\"attacker-password-1\"}";
      HttpResponse res = httpDo(req);
      std::string what = method + std::string(" ") + path;
      // An ASSERT failure here returns only from this helper, so the calling test goes on with its
      // other checks.
      ASSERT_TRUE(res.error.empty()) << what << ": " << res.error;
      // A status equal to apiStatus must carry the JSON refusal; HEAD answers have no body, so
      // only their status counts. Any other status except 400 must be a redirect to redirectTo.
      // Which paths get which answer is left open.
      if (res.status == apiStatus) {
        if (method != "HEAD") {
          EXPECT_EQ(res.body, apiBody) << what;
        }
      } else if (res.status != 400) {  // 400: a target the server cannot even parse
        EXPECT_EQ(res.status, 302) << what;
        EXPECT_EQ(res.header("Location"), redirectTo) << what;
      }
      // These checks hold for every answer, including 400: no marker or version text, no cookie,
      // and caching switched off.
      EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << what;
      EXPECT_EQ(res.body.find("version"), std::string::npos) << what;
      EXPECT_TRUE(res.headerValues("Set-Cookie").empty()) << what;
      EXPECT_EQ(res.header("Cache-Control"), "no-cache, no-store, must-revalidate") << what;
    }
  }
}

// No password is configured, so guarded paths answer 403 setup-required or redirect to /setup.
// Only the icon, logout and the setup page are reachable.
TEST(AccessGate, WithoutPasswordEverythingPointsToSetup) {
  Site site;
  ServerProcess server(site.options());
  addSecretData(server);
  expectNoneGetsThrough(server, {}, 403, kSetupRequired, "/setup");

  auto icon = httpGet(server.baseURL() + "/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "<svg>icon</svg>");
  EXPECT_EQ(icon.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  auto loginPage = httpGet(server.baseURL() + "/login");
  EXPECT_EQ(loginPage.status, 302);
  EXPECT_EQ(loginPage.header("Location"), "/setup");
  auto loginAPI = login(server, "whatever-password", false);
  EXPECT_EQ(loginAPI.status, 403);
  EXPECT_EQ(loginAPI.body, kSetupRequired);
  // Logout succeeds even when there is no session to end.
  auto logout = post(server, "/api/logout", "");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, kOK);
  // The setup page from this machine, with the listen address filled in.
  auto setup = httpGet(server.baseURL() + "/setup");
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(setup.body.find("初期セットアップ"), std::string::npos);
  // The setup page embeds the address the server listens on, here loopback and the test port.
  EXPECT_NE(setup.body.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_TRUE(unexpectedLogLines(server.stderrText(), {}).empty()) << server.stderrText();
}

TEST(AccessGate, WithPasswordNothingPassesWithoutAValidSession) {
  Site site;
  ServerProcess server(withTestPassword(site.options()));
  addSecretData(server);
  // cookie stays valid. loggedOut is ended at once and then reused below as a stale credential.
  std::string cookie = loginCookie(server);
  ASSERT_FALSE(cookie.empty());
  auto loggedOut = loginCookie(server);
  ASSERT_EQ(post(server, "/api/logout", "", {loggedOut}).status, 200);

  // Each header set must fail: no cookie, an empty token, 64 zeros, the valid token cut to its
  // first 63 characters, the valid token under another cookie name, an ended session, and
  // forwarding or Basic headers, which must not count as credentials.
  for (const auto& headers : std::vector<std::vector<std::string>>{
           {},
           {"Cookie: auth_token="},
           {"Cookie: auth_token=" + std::string(64, '0')},
           {"Cookie: auth_token=" + cookie.substr(cookie.find('=') + 1, 63)},
           {"Cookie: other=" + cookie.substr(cookie.find('=') + 1)},
           {loggedOut},
           {"X-Forwarded-For: 127.0.0.1", "Authorization: Basic YTpi"}}) {
    // Failures are labelled with the first header so each credential case can be told apart.
    SCOPED_TRACE(headers.empty() ? "no headers" : headers.front());
    expectNoneGetsThrough(server, headers, 401, kUnauthorized, "/login");
  }

  // The same paths with the session: they reach the route table.
  auto version = httpGet(server.baseURL() + "/api/version", {cookie});
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"version\":\"" + std::string(kVersion) + "\"}\n");
  EXPECT_EQ(httpGet(server.baseURL() + "/data/s/secret.txt", {cookie}).body, "SECRET-DATA");
  // With a session, an unclean path is redirected with 301 to its cleaned form rather than served;
  // without a session it was refused above.
  auto unclean = httpGet(server.baseURL() + "/login/../api/version", {cookie});
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header("Location"), "/api/version");
  EXPECT_EQ(httpGet(server.baseURL() + "/api/unknown", {cookie}).status, 404);
  // The login page sends an already logged-in browser to the front page.
  auto page = httpGet(server.baseURL() + "/login", {cookie});
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/");
  // The password change attempted above without a session changed nothing.
  EXPECT_FALSE(loginCookie(server).empty());
  EXPECT_TRUE(loginCookie(server, "attacker-password-1").empty());
}

// Setup is accepted only as a well-formed JSON POST that names this machine. Once it succeeds, the
// setup routes vanish and a bcrypt hash is stored.
TEST(InitialSetup, OnlyFromThisMachineThenLoggedIn) {
  Site site;
  ServerProcess server(site.options());
  std::string port = std::to_string(server.port());
  std::string good =
      nlohmann::json{{"password", "first-password-123"}, {"confirm", "first-password-123"}}.dump();
  // Each refusal changes one thing in an otherwise valid request: content type, a LAN Host, a
  // foreign Origin, truncated JSON, a 5000-character password, a mismatched confirmation, a short
  // password. None of them may set a cookie.
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string reply;
  } refusals[] = {
      {{"Content-Type: text/plain"}, good, 415, "Content-Type must be application/json\n"},
      {{"Content-Type: application/json", "Host: 192.168.1.5:" + port},
       good,
       403,
       "invalid Host header\n"},
      {{"Content-Type: application/json", "Origin: http://evil.example"},
       good,
       403,
       "invalid Origin header\n"},
      {{"Content-Type: application/json"}, "{\"password\":", 400, "Bad Request\n"},
      {{"Content-Type: application/json"},
       nlohmann::json{{"password", std::string(5000, 'a')}, {"confirm", std::string(5000, 'a')}}
           .dump(),
       400,
       "Bad Request\n"},
      {{"Content-Type: application/json"},
       nlohmann::json{{"password", "first-password-123"}, {"confirm", "first-password-124"}}.dump(),
       400,
       "パスワードが一致しません\n"},
      {{"Content-Type: application/json"},
       nlohmann::json{{"password", "short"}, {"confirm", "short"}}.dump(),
       400,
       "パスワードは12文字以上にしてください\n"},
  };
  for (const auto& c : refusals) {
    auto res = post(server, "/api/setup", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.reply;
    EXPECT_EQ(res.body, c.reply);
    EXPECT_TRUE(res.headerValues("Set-Cookie").empty());
  }
  // GET is not allowed, and none of the refusals may have written a config file.
  EXPECT_EQ(httpGet(server.baseURL() + "/api/setup").status, 405);
  EXPECT_FALSE(fs::exists(server.configDir() + "/config.json"));

  // The accepted request adds a charset parameter to the content type and uses localhost as the
  // Host name.
  auto done = post(server, "/api/setup", good,
                   {"Content-Type: application/json; charset=utf-8", "Host: localhost:" + port});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, kOK);
  EXPECT_EQ(done.header("Content-Type"), "application/json");
  std::string token = setCookieValue(done);
  // Setup also logs the operator in for 2592000 s, which is 30 × 86400 seconds.
  EXPECT_EQ(setCookieLine(done),
            "auth_token=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  std::string cookie = "Cookie: auth_token=" + token;
  EXPECT_EQ(httpGet(server.baseURL() + "/", {cookie}).body, "SECRET-INDEX");

  // Once a password exists, POST /api/setup answers 404, and so does the setup page even with a
  // session.
  auto again = post(server, "/api/setup", good);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "404 page not found\n");
  EXPECT_EQ(httpGet(server.baseURL() + "/setup", {cookie}).status, 404);

  std::string config = readText(server.configDir() + "/config.json");
  auto stored = nlohmann::json::parse(config);
  // $2b$10$ is the bcrypt prefix for cost 10. The plaintext must not appear in the file, and the
  // file must be readable only by its owner (0600).
  EXPECT_TRUE(stored["passwordHash"].get<std::string>().starts_with("$2b$10$"));
  EXPECT_EQ(config.find("first-password-123"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((server.configDir() + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(loginCookie(server, "first-password-123").empty());

  // Neither the password nor the token may reach the log; only the login_success audit line is
  // allowed.
  std::string log = server.stderrText();
  EXPECT_EQ(log.find("first-password-123"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_TRUE(unexpectedLogLines(log, {"[AUDIT] event=login_success"}).empty()) << log;
}

// Checks cookie lifetimes and flags, rejection of bad login bodies, logout clearing, and the
// format of the login audit line.
TEST(Login, CookiesAuditAndLogout) {
  std::string configHome = makeTempDir("qv-login-config");
  fs::create_directories(configHome + "/quelvane-webui");
  // sessionDays is set to 400 through a config under XDG_CONFIG_HOME, to see whether the
  // remembered cookie is capped.
  std::ofstream(configHome + "/quelvane-webui/config.json") << R"({"sessionDays": 400})";
  ServerProcess::Options o = withTestPassword();
  o.env["XDG_CONFIG_HOME"] = configHome;
  ServerProcess server(o);

  auto noCookie = httpGet(server.baseURL() + "/");
  EXPECT_EQ(noCookie.status, 302);
  EXPECT_EQ(noCookie.header("Location"), "/login");
  auto page = httpGet(server.baseURL() + "/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("このブラウザを記憶する（30日）"), std::string::npos);
  EXPECT_EQ(httpGet(server.baseURL() + "/api/login").status, 405);

  // Without remember, the cookie lasts 86400 s, one day.
  auto short_ = login(server, kTestPassword, false);
  ASSERT_EQ(short_.status, 200);
  EXPECT_EQ(short_.body, kOK);
  std::string token = setCookieValue(short_);
  EXPECT_EQ(setCookieLine(short_),
            "auth_token=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  // A remembered login lasts 31536000 s (365 × 86400), less than the 400 days configured. The
  // HTTPS forwarding header adds Secure.
  auto remembered = login(server, kTestPassword, true, {"X-Forwarded-Proto: HTTPS"});
  EXPECT_EQ(setCookieLine(remembered), "auth_token=" + setCookieValue(remembered) +
                                           "; Path=/; Max-Age=31536000; HttpOnly; Secure; "
                                           "SameSite=Lax");

  // An oversized password and a non-string password are both refused with 400 before any check of
  // the password itself.
  auto huge =
      post(server, "/api/login",
           nlohmann::json{{"password", std::string(4980, 'x')}, {"remember", false}}.dump());
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, "Bad Request\n");
  auto wrongType = post(server, "/api/login", R"({"password": 12, "remember": false})");
  EXPECT_EQ(wrongType.status, 400);

  std::string cookie = "Cookie: auth_token=" + token;
  EXPECT_EQ(httpGet(server.baseURL() + "/api/version", {cookie}).status, 200);
  // Logout clears the cookie with Max-Age=0 and an Expires one second after the epoch, and the
  // token stops working.
  auto logout = post(server, "/api/logout", "", {cookie});
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, kOK);
  EXPECT_EQ(setCookieLine(logout),
            "auth_token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; "
            "SameSite=Lax");
  auto after = httpGet(server.baseURL() + "/api/version", {cookie});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, kUnauthorized);
  // Logout without a cookie still answers 200 and still sends the clearing cookie. GET on logout
  // is 405.
  auto anonymous = post(server, "/api/logout", "");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_FALSE(setCookieLine(anonymous).empty());
  EXPECT_EQ(httpGet(server.baseURL() + "/api/logout").status, 405);

  std::string log = server.stderrText();
  // The audit line names a 16-hex session id. Neither the token nor its first 16 characters may
  // appear in the log, so that id is not a prefix of the token.
  std::regex success(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[AUDIT\] event=login_success ip=127\.0\.0\.1 session=[0-9a-f]{16} remember=false)");
  EXPECT_TRUE(std::regex_search(log, success)) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(token.substr(0, 16)), std::string::npos);
  EXPECT_EQ(log.find(kTestPassword), std::string::npos);
  EXPECT_TRUE(unexpectedLogLines(log, {"[AUDIT] event=login_success"}).empty()) << log;
  removeTree(configHome);
}

// The first ten wrong passwords get 401. After that even the correct password gets 429, with
// Retry-After between 1 and 300 seconds and no cookie.
TEST(Login, TenFailuresThenTooManyAttempts) {
  ServerProcess server(withTestPassword());
  for (int i = 1; i <= 10; ++i) {
    auto res = login(server, "wrong-password-" + std::to_string(i), false);
    EXPECT_EQ(res.status, 401) << i;
    EXPECT_EQ(res.body, "{\"error\":\"Invalid password\"}\n");
  }
  for (const std::string password : {"wrong-password-11", kTestPassword}) {
    auto blocked = login(server, password, false);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.body,
              "{\"error\":\"Too many login attempts. Please wait a few minutes.\"}\n");
    int retry = std::atoi(blocked.header("Retry-After").c_str());
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 300);
    EXPECT_TRUE(setCookieLine(blocked).empty());
  }

  std::string log = server.stderrText();
  // Each failure logs the count left: the first shows remaining=9 (10 − 1), and the tenth shows
  // remaining=0 with a 300 s block until a UTC time. Attempted passwords are never logged.
  EXPECT_NE(log.find("[AUDIT] event=login_failure ip=127.0.0.1 failures=1 remaining=9\n"),
            std::string::npos)
      << log;
  std::regex tenth(
      R"(\[AUDIT\] event=login_failure ip=127\.0\.0\.1 failures=10 remaining=0 strikes=1 blocked_until=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ block_seconds=300\n)");
  EXPECT_TRUE(std::regex_search(log, tenth)) << log;
  std::regex limited(
      R"(\[AUDIT\] event=login_rate_limited ip=127\.0\.0\.1 retry_after_seconds=(\d+)\n)");
  EXPECT_TRUE(std::regex_search(log, limited)) << log;
  EXPECT_EQ(log.find("wrong-password"), std::string::npos);
  EXPECT_TRUE(
      unexpectedLogLines(log, {"[AUDIT] event=login_failure", "[AUDIT] event=login_rate_limited"})
          .empty())
      << log;
}

// Covers where the password comes from: the AUTH_PASSWORD environment variable, an over-long value
// that stops the start, and a plaintext password left in an old config.
TEST(ServerStart, PasswordSources) {
  // AUTH_PASSWORD opens a non-loopback bind and is never written anywhere.
  ServerProcess::Options lan = withTestPassword();
  // Binding to all interfaces is accepted here because a password is set. The banner reports
  // authentication, and no config file is written.
  lan.args = {"--bind", "0.0.0.0"};
  ServerProcess open(lan);
  EXPECT_NE(open.stdoutText().find("Server is running on http://0.0.0.0:" +
                                   std::to_string(open.port()) + " (authentication enabled)"),
            std::string::npos)
      << open.stdoutText();
  EXPECT_FALSE(loginCookie(open).empty());
  EXPECT_FALSE(fs::exists(open.configDir() + "/config.json"));

  // A password that bcrypt cannot take refuses the start without showing it.
  ServerProcess::Options tooLong;
  // 73 bytes is one over bcrypt's 72-byte limit. The server exits before listening, hence
  // waitForListen is false, and it exits with status 1 without echoing the value.
  std::string longPassword(73, 'p');
  tooLong.env["AUTH_PASSWORD"] = longPassword;
  tooLong.waitForListen = false;
  ServerProcess refused(tooLong);
  EXPECT_EQ(refused.waitExit(), 1);
  EXPECT_NE(refused.stderrText().find(
                "refusing to start: AUTH_PASSWORD is invalid: bcrypt: password length exceeds 72 "
                "bytes\n"),
            std::string::npos)
      << refused.stderrText();
  EXPECT_EQ(refused.stderrText().find(longPassword), std::string::npos);

  // A plaintext password of an old installation becomes a hash.
  std::string configHome = makeTempDir("qv-legacy-config");
  fs::create_directories(configHome + "/quelvane-webui");
  std::string path = configHome + "/quelvane-webui/config.json";
  // At start, a plaintext authPassword is replaced by passwordHash, a security notice names the
  // file, and the old password still logs in.
  std::ofstream(path) << R"({"authPassword": "legacy-password-1"})";
  ServerProcess::Options legacy;
  legacy.env["XDG_CONFIG_HOME"] = configHome;
  ServerProcess migrated(legacy);
  auto stored = nlohmann::json::parse(readText(path));
  EXPECT_FALSE(stored.contains("authPassword"));
  EXPECT_TRUE(stored["passwordHash"].get<std::string>().starts_with("$2b$10$"));
  EXPECT_NE(migrated.stderrText().find("[SECURITY] Migrated the legacy plaintext password in " +
                                       path + " to a bcrypt hash.\n"),
            std::string::npos);
  EXPECT_FALSE(loginCookie(migrated, "legacy-password-1").empty());
  EXPECT_EQ(migrated.stderrText().find("legacy-password-1"), std::string::npos);
  removeTree(configHome);
}

}  // namespace
}  // namespace qv::testing
