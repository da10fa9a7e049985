/*
 * Exercises the /api/settings, /api/config and /api/version endpoints of a running server over
 * HTTP. SettingsAPITest starts a server with the test password and logs in; send attaches that
 * login cookie, or another header passed as as, plus a JSON content type. The tests compare exact
 * reply bodies and read the files in the server's config directory to check what was stored,
 * including that refused or failed changes leave both the file and the sessions as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "auth_session.h"
#include "core/build_info.h"
#include "http_client.h"
#include "server_process.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// An exact body of 16 bytes with no trailing newline, unlike the other JSON replies, which end in
// one.
constexpr const char* kExactOK = R"({"status": "ok"})";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drops every trailing slash, so "a//" becomes "a", matching how the server reports bitstreamURL.
std::string withoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

class SettingsAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(withTestPassword());
    cookie = loginCookie(*server);
    ASSERT_FALSE(cookie.empty());
  }
  // A non-empty as replaces the login cookie header, so a request can be sent as another session;
  // empty means the fixture's login.
  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& as = "") {
    HttpRequest req;
    req.method = method;
    req.url = server->baseURL() + path;
    req.body = body;
    req.headers = {as.empty() ? cookie : as, "Content-Type: application/json"};
    return httpDo(req);
  }
  // Parsing throws if the reply body is not JSON.
  nlohmann::json settings() { return nlohmann::json::parse(send("GET", "/api/settings").body); }
  std::string configPath() const { return server->configDir() + "/config.json"; }

  std::unique_ptr<ServerProcess> server;
  std::string cookie;
};

TEST_F(SettingsAPITest, ShowsTheEditableSettingsOnly) {
  auto res = send("GET", "/api/settings");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // Only bind, sessionDays, authEnabled and the two addresses are shown, with the default
  // bitstream address reported without trailing slashes.
  EXPECT_EQ(res.body,
            "{\"bind\":\"127.0.0.1\",\"sessionDays\":30,\"authEnabled\":true,"
            "\"bitstreamURL\":\"" +
                withoutTrailingSlashes(std::string(kDefaultBitstreamURL)) + "\",\"docsURL\":\"" +
                std::string(kDefaultDocsURL) + "\"}\n");
  EXPECT_EQ(res.body.find("$2"), std::string::npos) << "the hash is never sent";
  auto wrongMethod = send("PUT", "/api/settings", "{}");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "Method not allowed\n");
}

// The placeholder password leaves the password alone, so no new cookie is set. The reply adds a
// trailing slash to docsURL and strips them from bitstreamURL, while the file keeps bitstreamURL
// as sent.
TEST_F(SettingsAPITest, AddressesAndThePlaceholderPassword) {
  auto res = send("POST", "/api/settings",
                  R"({"authPassword":"********","docsURL":"https://docs.example.org/manual",
                      "bitstreamURL":"https://bits.example.org/files//"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, kExactOK);
  EXPECT_EQ(res.body.size(), 16u);
  EXPECT_TRUE(setCookieLine(res).empty()) << "the password was left alone";
  EXPECT_EQ(settings()["docsURL"], "https://docs.example.org/manual/");
  EXPECT_EQ(settings()["bitstreamURL"], "https://bits.example.org/files");
  auto stored = nlohmann::json::parse(readText(configPath()));
  EXPECT_EQ(stored["docsURL"], "https://docs.example.org/manual/");
  EXPECT_EQ(stored["bitstreamURL"], "https://bits.example.org/files//");
  // authEnabled is reported but never stored.
  EXPECT_FALSE(stored.contains("authEnabled"));

  // An empty bitstreamURL brings back the default.
  EXPECT_EQ(send("POST", "/api/settings", R"({"bitstreamURL":""})").status, 200);
  EXPECT_EQ(settings()["bitstreamURL"], withoutTrailingSlashes(std::string(kDefaultBitstreamURL)));
  EXPECT_EQ(send("GET", "/api/version").status, 200) << "the session survived";
}

TEST_F(SettingsAPITest, RefusedChangesChangeNothing) {
  std::string before = readText(configPath());
  struct Case {
    std::string body;
    long status;
    std::string reply;
  } cases[] = {
      {R"({"authPassword":"another-password-1"})", 401,
       "{\"error\":\"現在のパスワードが正しくありません\"}\n"},
      {R"({"authPassword":"another-password-1","currentPassword":"not-the-password"})", 401,
       "{\"error\":\"現在のパスワードが正しくありません\"}\n"},
      {std::string(R"({"authPassword":"8charsOK","currentPassword":")") + kTestPassword + "\"}",
       400, "パスワードは12文字以上にしてください\n"},
      {std::string(R"({"authPassword":")") + std::string(73, 'x') + R"(","currentPassword":")" +
           kTestPassword + "\"}",
       400, "パスワードが長すぎます（72バイト以下）\n"},
      {"{not json", 400, "Invalid JSON payload\n"},
      {R"({"authPassword": 12})", 400, "Invalid JSON payload\n"},
      {R"(["authPassword"])", 400, "Invalid JSON payload\n"},
      {std::string(70000, ' '), 400, "Failed to read request body\n"},
  };
  // Missing or wrong currentPassword gives 401; a short or 73-byte password, malformed JSON, a
  // wrong type or an array gives 400; a 70000-byte body cannot be read. None may change the file
  // or issue a cookie.
  for (const auto& c : cases) {
    auto res = send("POST", "/api/settings", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(res.body, c.reply) << c.body.substr(0, 80);
    EXPECT_TRUE(setCookieLine(res).empty());
  }
  EXPECT_EQ(readText(configPath()), before);
  EXPECT_FALSE(loginCookie(*server).empty());
  // The old password still logs in and the refused one does not.
  EXPECT_TRUE(loginCookie(*server, "another-password-1").empty());
}

TEST_F(SettingsAPITest, PasswordChangeLogsOutEveryOtherBrowser) {
  std::string other = loginCookie(*server);
  ASSERT_FALSE(other.empty());
  auto res = send(
      "POST", "/api/settings",
      nlohmann::json{{"authPassword", "changed-password-1"}, {"currentPassword", kTestPassword}}
          .dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, kExactOK);
  std::string fresh = setCookieValue(res);
  // The new token is 64 characters; its Max-Age of 2592000 seconds is 30 days, matching
  // sessionDays.
  ASSERT_EQ(fresh.size(), 64u);
  EXPECT_NE(setCookieLine(res).find("; Max-Age=2592000; HttpOnly; SameSite=Lax"),
            std::string::npos);

  // Both sessions that existed before the change, this one and the second login, are rejected
  // afterwards.
  for (const std::string& old : {cookie, other}) {
    auto refused = send("GET", "/api/version", "", old);
    EXPECT_EQ(refused.status, 401);
  }
  EXPECT_EQ(send("GET", "/api/version", "", "Cookie: auth_token=" + fresh).status, 200);
  EXPECT_TRUE(loginCookie(*server).empty());
  EXPECT_FALSE(loginCookie(*server, "changed-password-1").empty());

  std::string stored = nlohmann::json::parse(readText(configPath()))["passwordHash"];
  EXPECT_TRUE(stored.starts_with("$2b$10$"));
  std::string log = server->stderrText();
  // The log must contain neither password, nor the stored hash, nor the new token.
  for (const std::string& secret :
       {std::string("changed-password-1"), std::string(kTestPassword), stored, fresh}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SettingsAPITest, FailedSaveKeepsTheOldPassword) {
  // The first save makes sure config.json exists before it is replaced by a directory.
  ASSERT_EQ(send("POST", "/api/settings", R"({"docsURL":"https://docs.example.org"})").status, 200);
  // A directory where the file should be: every save fails.
  fs::remove(configPath());
  fs::create_directory(configPath());
  auto res = send(
      "POST", "/api/settings",
      nlohmann::json{{"authPassword", "changed-password-1"}, {"currentPassword", kTestPassword}}
          .dump());
  // The failed save gives 500, issues no cookie, keeps the current sessions and leaves the old
  // password working.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Failed to save settings\n");
  EXPECT_TRUE(setCookieLine(res).empty());
  EXPECT_EQ(send("GET", "/api/version").status, 200) << "sessions are kept";
  EXPECT_FALSE(loginCookie(*server).empty());
  EXPECT_TRUE(loginCookie(*server, "changed-password-1").empty());
}

TEST_F(SettingsAPITest, DeviceConfigurations) {
  std::string path = server->configDir() + "/observe_tui_config.json";
  auto empty = send("GET", "/api/config");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  // With no file the list is empty.
  EXPECT_EQ(empty.body, "[]");

  // A non-array, an array holding non-objects, broken JSON, null and an empty body are all
  // refused, and the file is never created.
  for (const std::string bad : {"{}", "[1]", "[{}, \"x\"]", "{nope", "null", ""}) {
    auto res = send("POST", "/api/config", bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_TRUE(res.body.starts_with("Invalid JSON: expected an array of device configurations ("))
        << res.body;
  }
  EXPECT_FALSE(fs::exists(path));
  // Arrays nested 100 deep are refused.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(send("POST", "/api/config", deep).status, 400);
  // A 2 MiB body is refused with the HTTP library's body-size message.
  auto tooBig = send("POST", "/api/config", std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.body, "http: request body too large\n");

  auto saved = send("POST", "/api/config", R"([{"name":"rx","host":"10.0.0.2","ports":[1,2]}])");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "");
  // Stored with two-space indentation and alphabetically sorted keys, without a trailing newline,
  // and mode 0644; GET returns the file verbatim.
  std::string expected =
      "[\n  {\n    \"host\": \"10.0.0.2\",\n    \"name\": \"rx\",\n    \"ports\": [\n      1,\n"
      "      2\n    ]\n  }\n]";
  EXPECT_EQ(readText(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(send("GET", "/api/config").body, expected);

  // An empty file also reads as an empty list.
  std::ofstream(path, std::ios::trunc).close();
  EXPECT_EQ(send("GET", "/api/config").body, "[]");
  EXPECT_EQ(send("DELETE", "/api/config").status, 405);
}

TEST(VersionAPI, VersionFileOrBuildVersion) {
  ServerProcess plain(withTestPassword());
  std::string cookie = loginCookie(plain);
  auto res = httpGet(plain.baseURL() + "/api/version", {cookie});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // Without a VERSION file the built-in version is reported; the 405 text differs in case from the
  // settings endpoint's.
  EXPECT_EQ(res.body, "{\"version\":\"" + std::string(kVersion) + "\"}\n");
  HttpRequest post;
  post.method = "POST";
  post.url = plain.baseURL() + "/api/version";
  post.headers = {cookie};
  auto wrong = httpDo(post);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method Not Allowed\n");

  std::string work = makeTempDir("qv-version");
  // Surrounding whitespace in VERSION is trimmed in the reply.
  std::ofstream(work + "/VERSION") << "  1.2.3-rc1\n";
  ServerProcess::Options o = withTestPassword();
  o.workDir = work;
  ServerProcess versioned(o);
  auto fromFile = httpGet(versioned.baseURL() + "/api/version", {loginCookie(versioned)});
  EXPECT_EQ(fromFile.body, "{\"version\":\"1.2.3-rc1\"}\n");

  // Started from a source checkout, the commit is named too.
  std::string git = "git -C " + work + " -c user.name=t -c user.email=t@example.org ";
  // A git repository in the work directory makes it a checkout, so the short commit is added in
  // parentheses.
  ASSERT_EQ(std::system((git + "init -q && " + git + "commit -q --allow-empty -m t").c_str()), 0);
  FILE* rev = ::popen(("git -C " + work + " rev-parse --short HEAD").c_str(), "r");
  char abbrev[64] = {};
  ASSERT_NE(std::fgets(abbrev, sizeof abbrev, rev), nullptr);
  ::pclose(rev);
  std::string commit = abbrev;
  // Removes the newline that fgets keeps.
  commit.pop_back();
  ServerProcess checkout(o);
  auto withCommit = httpGet(checkout.baseURL() + "/api/version", {loginCookie(checkout)});
  EXPECT_EQ(withCommit.body, "{\"version\":\"1.2.3-rc1 (" + commit + ")\"}\n");
  removeTree(work);
}

}  // namespace
}  // namespace qv::testing
