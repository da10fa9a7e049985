/*
 * Tests the updater's check and apply endpoints in two ways. UpdateApiTest calls the handlers
 * in-process against the fixture's HTTP server. It replaces the apply and restart steps with test
 * functions, so the one-update-at-a-time rule and its behaviour under concurrency can be observed.
 * Its TearDown waits for the background update to end before clearing those hooks and settings.
 * UpdateBinaryTest copies the built program into a scratch install directory and runs it as a
 * child process with UPDATE_URL pointed at the test server. It then checks the installed tree, the
 * program's temporary directory and its log after a real update.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth_session.h"
#include "core/app_config.h"
#include "http/request.h"
#include "http/response.h"
#include "http_client.h"
#include "server_process.h"
#include "update_fixture.h"
#include "updater/install_dir.h"
#include "updater/update_api.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exact body of the apply answer when an update starts, trailing newline included; it is compared
// byte for byte.
const std::string kAccepted =
    R"({"message":"アップデートを開始しました。バックグラウンドで更新処理が実行されています。","success":true})"
    "\n";
// Exact body of the 409 answer when an update is already running.
const std::string kBusy = R"({"error":"アップデートは既に実行中です"})"
                          "\n";

// Polls pred every 20 ms until it holds or limit passes, then checks once more, so a condition
// that turns true right at the deadline still counts.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Runs the handler synchronously against a recorder. Background work the handler starts keeps
// running after this returns.
http::ResponseRecorder call(void (*handler)(http::Request&, http::ResponseWriter&),
                            const std::string& method, const std::string& target) {
  http::Request req = http::makeRequest(method, target);
  http::ResponseRecorder rec;
  handler(req, rec);
  return rec;
}

// Handlers called in-process, with the working directory holding a VERSION file.
class UpdateApiTest : public UpdateFixture {
 protected:
  // The VERSION file in the working directory is what the handler reports as current; the expected
  // "0.19.4" below shows that its leading v and newline are dropped.
  void SetUp() override {
    UpdateFixture::SetUp();
    oldCwd = fs::current_path();
    fs::create_directories(root + "/cwd");
    fs::current_path(root + "/cwd");
    writeBytes(root + "/cwd/VERSION", "v0.19.4\n");
  }
  void TearDown() override {
    // Waits for any background update before removing the hooks it may still call and leaving the
    // directory it runs in.
    ASSERT_TRUE(waitUntil([] { return !updater::updateRunning(); }));
    updater::setApplyUpdateFunc(nullptr);
    updater::setRestartServiceFunc(nullptr);
    resetAppSettings();
    fs::current_path(oldCwd);
    UpdateFixture::TearDown();
  }
  void useUpdateServer(const std::string& url) {
    // Changes the global app settings, which TearDown puts back with resetAppSettings.
    updateAppSettings([&](AppSettings& s) { s.updateBaseURL = url; });
  }
  fs::path oldCwd;
};

TEST_F(UpdateApiTest, CheckComparesOwnVersionWithTheIndex) {
  useUpdateServer(server->url() + "/");
  struct Case {
    std::string indexVersion;
    std::string latest;
    bool available;
  } cases[] = {
      {"0.20.0", "0.20.0", true},  {"v0.19.10", "0.19.10", true},   {"v0.19.4", "0.19.4", false},
      {"0.19.3", "0.19.3", false}, {"0.19.4.0", "0.19.4.0", false},
  };
  for (auto& c : cases) {
    // Each publish replaces latest.json, so every case sees only its own version.
    publish("pkg.tar.gz", "bytes", std::nullopt, c.indexVersion);
    auto rec = call(updater::updateCheckHandler, "GET", "/api/update/check");
    EXPECT_EQ(rec.code, 200);
    EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
    // Keys appear in alphabetical order, and the body ends with a newline.
    EXPECT_EQ(rec.body, R"({"current":"0.19.4","latest":")" + c.latest +
                            R"(","os":"linux","released_at":"2026-02-03T04:05:06Z",)" +
                            R"("update_available":)" + (c.available ? "true" : "false") + "}\n");
  }
}

TEST_F(UpdateApiTest, CheckAnswersTheFailureFormWhenTheServerFails) {
  std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
  useUpdateServer(closed + "/");
  auto rec = call(updater::updateCheckHandler, "GET", "/api/update/check");
  // The failure answer still has status 200, with exactly four keys and latest set to unknown.
  EXPECT_EQ(rec.code, 200);
  auto body = nlohmann::json::parse(rec.body);
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["current"], "0.19.4");
  EXPECT_EQ(body["latest"], "unknown");
  EXPECT_EQ(body["update_available"], false);
  std::string error = body["error"];
  EXPECT_TRUE(error.starts_with("Failed to check for updates: failed to fetch latest.json: Get \"" +
                                closed + "/latest.json\": "))
      << error;

  // Without a trailing slash the fetch still reaches /latest.json, as the decode error (not a
  // fetch error) below shows.
  useUpdateServer(server->url());
  server->set("/latest.json", {200, "{not json"});
  body = nlohmann::json::parse(call(updater::updateCheckHandler, "GET", "/api/update/check").body);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with(
      "Failed to check for updates: failed to decode latest.json: "));

  // The check endpoint accepts GET only.
  EXPECT_EQ(call(updater::updateCheckHandler, "POST", "/api/update/check").code, 405);
}

// The apply hook blocks on cv until the test sets release, so the first update is still running
// when the second request arrives.
TEST_F(UpdateApiTest, ApplyRunsOneUpdateAtATime) {
  useUpdateServer("http://updates.invalid/downloads/");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int applyCalls = 0, restartCalls = 0;
  std::string seenBase, seenInstall;
  updater::setApplyUpdateFunc(
      [&](const std::string& base, const std::string& dir, const updater::HttpClient* client) {
        std::unique_lock lock(mu);
        ++applyCalls;
        seenBase = base;
        seenInstall = dir;
        // The handler must pass a null client to the apply step.
        EXPECT_EQ(client, nullptr);
        cv.wait(lock, [&] { return release; });
        return Status{};
      });
  // The restart hook must receive a non-empty fallback.
  updater::setRestartServiceFunc([&](const std::function<void()>& fallback) {
    std::lock_guard lock(mu);
    ++restartCalls;
    ASSERT_TRUE(fallback);
  });

  auto first = call(updater::updateApplyHandler, "POST", "/api/update/apply");
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(first.body, kAccepted);
  // The handler answers before the apply step ends; the update continues in the background.
  EXPECT_TRUE(updater::updateRunning());

  auto second = call(updater::updateApplyHandler, "POST", "/api/update/apply");
  EXPECT_EQ(second.code, 409);
  EXPECT_EQ(second.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(second.body, kBusy);
  // GET on the apply endpoint gives 405.
  EXPECT_EQ(call(updater::updateApplyHandler, "GET", "/api/update/apply").code, 405);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitUntil([] { return !updater::updateRunning(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(applyCalls, 1);
    EXPECT_EQ(restartCalls, 1);
    EXPECT_EQ(seenBase, "http://updates.invalid/downloads/");
    // The install directory passed to apply is the one DetectInstallDir reports.
    EXPECT_EQ(seenInstall, *updater::DetectInstallDir());
  }

  // Once the first update has ended, a new one is accepted; a failed one skips the restart.
  updater::setApplyUpdateFunc(
      [&](const std::string&, const std::string&, const updater::HttpClient*) -> Status {
        std::lock_guard lock(mu);
        ++applyCalls;
        return fail("update check failed: boom");
      });
  // A failing apply is still accepted with 200 because the answer comes before the update runs.
  // The failure shows only in restartCalls staying at 1.
  EXPECT_EQ(call(updater::updateApplyHandler, "POST", "/api/update/apply").code, 200);
  ASSERT_TRUE(waitUntil([] { return !updater::updateRunning(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(applyCalls, 2);
  EXPECT_EQ(restartCalls, 1);
}

// Eight threads post at once while the first apply blocks, so exactly one may get 200 and the
// other seven 409.
TEST_F(UpdateApiTest, SimultaneousApplyRequestsStartExactlyOneUpdate) {
  std::atomic<int> applyCalls{0};
  std::atomic<bool> release{false};
  updater::setApplyUpdateFunc(
      [&](const std::string&, const std::string&, const updater::HttpClient*) {
        ++applyCalls;
        while (!release) std::this_thread::sleep_for(5ms);
        return Status{};
      });
  updater::setRestartServiceFunc([](const std::function<void()>&) {});
  std::vector<int> codes(8);
  std::vector<std::thread> threads;
  for (auto& code : codes) {
    threads.emplace_back(
        [&code] { code = call(updater::updateApplyHandler, "POST", "/api/update/apply").code; });
  }
  for (auto& t : threads) t.join();
  // Released only after every thread has its answer, so the single running update spans all eight
  // requests.
  release = true;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), 7);
  ASSERT_TRUE(waitUntil([] { return !updater::updateRunning(); }));
  EXPECT_EQ(applyCalls, 1);
}

// The real program, copied into its own install directory and updated from the test server.
class UpdateBinaryTest : public UpdateFixture {
 protected:
  // The copied program reads VERSION beside itself; 0.19.4 here makes the published 0.20.0 newer.
  void SetUp() override {
    UpdateFixture::SetUp();
    fs::create_directories(install);
    fs::copy_file(QV_BINARY, install + "/quelvane-webui");
    writeBytes(install + "/VERSION", "0.19.4\n");
    // A separate TMPDIR for the child lets the test check that the program clears its own
    // downloads and staging without mixing them with the fixture's tmp.
    fs::create_directories(procTmp());
  }
  // The program's own temporary directory, apart from the one the test's helpers use.
  std::string procTmp() const { return root + "/proc-tmp"; }
  ServerProcess::Options options() const {
    ServerProcess::Options o;
    o.binary = install + "/quelvane-webui";
    o.env = {{"UPDATE_URL", server->url()}, {"HOME", home}, {"TMPDIR", procTmp()}};
    return withTestPassword(o);
  }
};

// The leftovers of a half-finished swap (a webui.old directory and a .new program file) must be
// removed at start, while an unrelated file is kept.
TEST_F(UpdateBinaryTest, StartRemovesLeftoversOfAnInterruptedSwap) {
  fs::create_directories(install + "/webui.old/static");
  writeBytes(install + "/webui.old/static/index.html", "old");
  writeBytes(install + "/quelvane-webui.new", "half");
  writeBytes(install + "/notes.txt", "kept");
  ServerProcess proc(options());
  auto tree = snapshot(install);
  std::vector<std::string> names;
  for (auto& [path, _] : tree) names.push_back(path);
  // The map is ordered, so the names come out sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"VERSION", "notes.txt", "quelvane-webui"}));
  EXPECT_EQ(proc.stop(), 0);
  // The log may hold nothing but the shutdown message.
  EXPECT_EQ(unexpectedLogLines(proc.stderrText(), {"shutting down Web UI"}),
            std::vector<std::string>{});
}

TEST_F(UpdateBinaryTest, CheckAndApplyUpdateTheInstallation) {
  auto entries = releaseEntries("quelvane-webui/", "0.20.0");
  // The archive wraps everything in a top-level directory, and the checks below expect the files
  // directly in install, so that prefix must be dropped on deploy.
  publish("quelvane-webui-linux-amd64.tar.gz", makeTarGz(entries));
  ServerProcess proc(options());
  std::string cookie = loginCookie(proc);

  auto check = httpGet(proc.baseURL() + "/api/update/check", {cookie});
  ASSERT_EQ(check.status, 200) << check.error;
  EXPECT_EQ(check.body, R"({"current":"0.19.4","latest":"0.20.0","os":"linux",)"
                        R"("released_at":"2026-02-03T04:05:06Z","update_available":true})"
                        "\n");

  HttpRequest applyRequest;
  applyRequest.method = "POST";
  applyRequest.url = proc.baseURL() + "/api/update/apply";
  applyRequest.headers = {cookie};
  auto apply = httpDo(applyRequest);
  ASSERT_EQ(apply.status, 200) << apply.error;
  EXPECT_EQ(apply.body, kAccepted);
  // The update ends with a restart, and the direct restart fallback message is taken as the sign
  // that deployment has finished.
  ASSERT_TRUE(waitUntil([&] {
    return proc.stderrText().find("[Updater] Direct restart fallback...") != std::string::npos;
  })) << proc.stderrText();

  auto tree = snapshot(install);
  EXPECT_EQ(tree["quelvane-webui"], "#!/bin/sh\necho 0.20.0\n [0755]");
  EXPECT_EQ(tree["VERSION"], "0.20.0\n [0644]");
  EXPECT_EQ(tree["webui/static/index.html"], "<p>0.20.0</p> [0644]");
  // Six entries: the program, VERSION, webui, webui/static and its two files, so no .new or .old
  // paths remain.
  EXPECT_EQ(tree.size(), 6u);
  // Downloads and staging in the program's own TMPDIR must be removed once the update is done.
  EXPECT_TRUE(fs::is_empty(procTmp()));

  // The running program reads its version beside itself: the new one is in place.
  check = httpGet(proc.baseURL() + "/api/update/check", {cookie});
  EXPECT_NE(check.body.find(R"("current":"0.20.0")"), std::string::npos) << check.body;
  EXPECT_NE(check.body.find(R"("update_available":false)"), std::string::npos) << check.body;

  EXPECT_EQ(proc.stop(), 0);
  std::string log = proc.stderrText();
  // Each step of the update must appear somewhere in the log.
  for (const char* line : {
           "[Updater] Applying update from " /* base and install dir follow */,
           "[Updater] Downloading and verifying ",
           "[Updater] Extracting package into staging area...",
           "[Updater] Deploying files to ",
           "[Updater] Successfully deployed new version to ",
           "[Updater] Update applied successfully. Restarting service...",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Apart from updater lines, the shutdown message and the login audit line, nothing else may be
  // logged.
  EXPECT_EQ(unexpectedLogLines(
                log, {"[Updater] ", "shutting down Web UI", "[AUDIT] event=login_success"}),
            std::vector<std::string>{});
}

TEST_F(UpdateBinaryTest, CheckWithAnUnreachableServerAnswersTheFailureForm) {
  auto o = options();
  // Overrides only the update URL and keeps the rest of the options.
  o.env["UPDATE_URL"] = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
  ServerProcess proc(o);
  auto check = httpGet(proc.baseURL() + "/api/update/check", {loginCookie(proc)});
  ASSERT_EQ(check.status, 200) << check.error;
  auto body = nlohmann::json::parse(check.body);
  EXPECT_EQ(body["latest"], "unknown");
  EXPECT_EQ(body["update_available"], false);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("Failed to check for updates: "));
  EXPECT_EQ(proc.stop(), 0);
}

}  // namespace
}  // namespace qv::testing
