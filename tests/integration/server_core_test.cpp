/*
 * Starts the server binary as child processes through ServerProcess and checks its startup
 * banners, the serving of static and data files, range and conditional requests, shutdown on
 * signals and refusals to start. The ServerCoreTest fixture writes a small front end under
 * webui/static in a fresh work directory, starts the server there with the test password, adds one
 * CSV to its data directory and logs in; every request carries the login cookie. The ServerStart
 * tests start their own servers and set waitForListen to false where the process is expected to
 * exit or to print its banner late.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "auth_session.h"
#include "http_client.h"
#include "server_process.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// The program started from a directory holding a small front end, logged in.
class ServerCoreTest : public ::testing::Test {
 protected:
  // The server is started from work, so it serves webui/static at "/"; sub has no index page, so
  // it is served as a listing.
  static ServerProcess::Options withStaticDir(const std::string& work) {
    fs::create_directories(work + "/webui/static/sub");
    std::ofstream(work + "/webui/static/index.html") << "<!doctype html><title>t</title>";
    std::ofstream(work + "/webui/static/app.js") << "console.log(1)";
    std::ofstream(work + "/webui/static/sub/note.txt") << "note";
    ServerProcess::Options o;
    o.workDir = work;
    return withTestPassword(o);
  }
  void SetUp() override {
    work = makeTempDir("qv-static");
    server = std::make_unique<ServerProcess>(withStaticDir(work));
    // The session directory is created after start and served below /data.
    fs::create_directories(server->dataDir() + "/2026-01-01_sess");
    std::ofstream(server->dataDir() + "/2026-01-01_sess/wave.csv") << "0.000000,1.000000\n";
    // cookie is a whole header line, passed as an extra request header.
    cookie = loginCookie(*server);
    ASSERT_FALSE(cookie.empty());
  }
  void TearDown() override {
    // The server is stopped before work is removed, so the process never outlives its working
    // directory.
    server.reset();
    removeTree(work);
  }
  std::string work;
  std::unique_ptr<ServerProcess> server;
  std::string cookie;
};

// Without a configured password the banner points to the /setup page.
TEST(ServerStart, BannerPointsToSetup) {
  ServerProcess server;
  std::string out = server.stdoutText();
  EXPECT_NE(
      out.find("Server is running on http://127.0.0.1:" + std::to_string(server.port()) + "\n"),
      std::string::npos);
  EXPECT_NE(out.find("Initial setup required: http://127.0.0.1:" + std::to_string(server.port()) +
                     "/setup\n"),
            std::string::npos);
}

TEST_F(ServerCoreTest, BannerWithPassword) {
  EXPECT_NE(
      server->stdoutText().find("Server is running on http://127.0.0.1:" +
                                std::to_string(server->port()) + " (authentication enabled)\n"),
      std::string::npos)
      << server->stdoutText();
  EXPECT_EQ(server->stdoutText().find("Initial setup"), std::string::npos);
}

TEST_F(ServerCoreTest, ServesStaticAndDataWithNoCacheHeaders) {
  // An empty type or body is not checked, while location is always checked and empty means no
  // Location header. The cases show /index.html redirecting to ./, a directory without a slash
  // redirecting to add one, dot segments, encoded or not, and double slashes turned into redirects
  // to the cleaned path instead of being served, an encoded NUL giving 404 and a malformed escape
  // giving 400.
  struct Case {
    std::string path;
    long status;
    std::string type;
    std::string body;
    std::string location;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>t</title>", ""},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)", ""},
      {"/index.html", 301, "", "", "./"},
      {"/sub", 301, "", "", "sub/"},
      {"/sub/", 200, "text/html; charset=utf-8",
       "<pre>\n<a href=\"note.txt\">note.txt</a>\n</pre>\n", ""},
      {"/api/unknown", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/data", 301, "", "", "/data/"},
      {"/data/2026-01-01_sess/wave.csv", 200, "text/csv; charset=utf-8", "0.000000,1.000000\n", ""},
      {"/data/../webui/static/app.js", 301, "", "", "/webui/static/app.js"},
      {"/data/%2e%2e/%2e%2e/etc/passwd", 301, "", "", "/etc/passwd"},
      {"/data//2026-01-01_sess/wave.csv", 301, "", "", "/data/2026-01-01_sess/wave.csv"},
      {"/data/nothing.bin", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/data/a%00b", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/data/%zz", 400, "", "", ""},
  };
  for (auto& c : cases) {
    auto res = httpGet(server->baseURL() + c.path, {cookie});
    ASSERT_TRUE(res.error.empty()) << c.path << ": " << res.error;
    EXPECT_EQ(res.status, c.status) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(res.header("Content-Type"), c.type) << c.path;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.path;
    }
    EXPECT_EQ(res.header("Location"), c.location) << c.path;
    // Only the 400 reply for the bad escape lacks the no-cache headers; every other reply,
    // redirects and 404s included, carries them.
    if (c.status != 400) {
      EXPECT_EQ(res.header("Cache-Control"), "no-cache, no-store, must-revalidate") << c.path;
      EXPECT_EQ(res.header("Pragma"), "no-cache") << c.path;
      EXPECT_EQ(res.header("Expires"), "0") << c.path;
    }
  }
}

// wave.csv holds "0.000000,1.000000\n", 18 bytes: bytes 2 to 5 are "0000", the suffix -3 is
// "00\n", a start of 100 lies past the end and gives 416, and two ranges give a multipart reply.
TEST_F(ServerCoreTest, RangeAndConditionalRequests) {
  std::string url = server->baseURL() + "/data/2026-01-01_sess/wave.csv";
  auto part = httpGet(url, {cookie, "Range: bytes=2-5"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0000");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-5/18");
  auto tail = httpGet(url, {cookie, "Range: bytes=-3"});
  EXPECT_EQ(tail.body, "00\n");
  auto beyond = httpGet(url, {cookie, "Range: bytes=100-"});
  EXPECT_EQ(beyond.status, 416);
  auto multi = httpGet(url, {cookie, "Range: bytes=0-0,2-2"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.header("Content-Type").find("multipart/byteranges; boundary="),
            std::string::npos);

  auto full = httpGet(url, {cookie});
  std::string lastModified = full.header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  // Sending back the Last-Modified value gives 304 with an empty body.
  auto notModified = httpGet(url, {cookie, "If-Modified-Since: " + lastModified});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
  HttpRequest headRequest;
  headRequest.method = "HEAD";
  headRequest.url = url;
  headRequest.headers = {cookie};
  auto head = httpDo(headRequest);
  EXPECT_EQ(head.status, 200);
  // HEAD reports the full length while sending no body.
  EXPECT_EQ(head.header("Content-Length"), "18");
}

TEST_F(ServerCoreTest, InterruptShutsDownCleanly) {
  ASSERT_EQ(httpGet(server->baseURL() + "/", {cookie}).status, 200);
  // SIGINT must end the process with status 0, and the log may hold no lines other than the
  // shutdown message and the login audit entry.
  EXPECT_EQ(server->stop(SIGINT), 0);
  std::string log = server->stderrText();
  EXPECT_NE(log.find("shutting down Web UI (observation systemd units are left running)"),
            std::string::npos);
  EXPECT_TRUE(
      unexpectedLogLines(log, {"shutting down Web UI", "[AUDIT] event=login_success"}).empty())
      << log;
}

// A download that the client never reads keeps its request busy: the graceful shutdown gives up
// after its limit, says so, and the process still ends.
TEST_F(ServerCoreTest, ShutdownGivesUpOnARequestThatNeverEnds) {
  {
    // 64 MiB, far more than the socket buffers can hold, so the reply cannot finish while the
    // client never reads.
    std::ofstream big(server->dataDir() + "/2026-01-01_sess/big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) big << chunk;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer on a socket that is never read keeps the server's writes blocked.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request =
      "GET /data/2026-01-01_sess/big.bin HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::usleep(300000);

  // The process must still exit with status 0 although the download is stuck; the socket is closed
  // only afterwards, so the request stays busy during the whole shutdown.
  EXPECT_EQ(server->stop(SIGTERM, 30), 0);
  ::close(fd);
  std::string log = server->stderrText();
  EXPECT_NE(log.find("shutting down Web UI"), std::string::npos) << log;
  EXPECT_NE(log.find("graceful shutdown failed: context deadline exceeded"), std::string::npos)
      << log;
}

// A non-loopback bind without a password exits with 1 before listening, hence waitForListen is
// false.
TEST(ServerStart, NonLoopbackBindWithoutPasswordIsRefused) {
  ServerProcess::Options o;
  o.args = {"--bind", "0.0.0.0"};
  o.waitForListen = false;
  ServerProcess server(o);
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_NE(server.stderrText().find("refusing to listen on \"0.0.0.0\" without a password: run `"),
            std::string::npos)
      << server.stderrText();
}

TEST(ServerStart, LoopbackBindsStartWithoutPassword) {
  // Loopback binds start without a password; the IPv6 address appears in brackets. The loop waits
  // up to 200 × 20 ms = 4 s for the setup banner.
  for (std::string bind : {"::1", "localhost"}) {
    ServerProcess::Options o;
    o.args = {"--bind=" + bind};
    o.waitForListen = false;
    ServerProcess server(o);
    std::string expected = bind == "::1" ? "[::1]:" : "localhost:";
    for (int i = 0; i < 200 && server.stdoutText().find("Initial setup") == std::string::npos;
         ++i) {
      usleep(20000);
    }
    EXPECT_NE(server.stdoutText().find("Server is running on http://" + expected),
              std::string::npos)
        << bind;
    EXPECT_EQ(server.stop(SIGTERM), 0) << bind;
  }
}

// An unknown option exits with 2, while -h exits with 0 and prints a usage text naming
// -set-password.
TEST(ServerStart, BadOptionsAndHelp) {
  ServerProcess::Options bad;
  bad.args = {"--nope"};
  bad.waitForListen = false;
  ServerProcess badServer(bad);
  EXPECT_EQ(badServer.waitExit(), 2);
  ServerProcess::Options help;
  help.args = {"-h"};
  help.waitForListen = false;
  ServerProcess helpServer(help);
  EXPECT_EQ(helpServer.waitExit(), 0);
  EXPECT_NE(helpServer.stdoutText().find("-set-password"), std::string::npos);
}

TEST(ServerStart, InvalidConfigRefusesToStart) {
  std::string config = makeTempDir("qv-badcfg");
  fs::create_directories(config + "/quelvane-webui");
  // Text after the JSON object makes the whole file invalid.
  std::ofstream(config + "/quelvane-webui/config.json") << "{\"port\": 1} trailing";
  ServerProcess::Options o;
  o.env["XDG_CONFIG_HOME"] = config;
  o.waitForListen = false;
  ServerProcess server(o);
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_NE(server.stderrText().find("is not valid JSON"), std::string::npos)
      << server.stderrText();
  removeTree(config);
}

}  // namespace
}  // namespace qv::testing
