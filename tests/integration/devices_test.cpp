/*
 * Runs the Web UI binary against simulated boards to test the device endpoints: single checks,
 * reboot, the background monitor that fills in the saved device list, and discovery from the
 * neighbour table. WebUI starts a server with the simulator's launcher and environment, logs in,
 * and sends each request with the session cookie. Tests that need boards are skipped when the
 * simulator cannot run; the discovery test puts a fake arp on PATH instead. Most tests end by
 * requiring that the server logged nothing beyond the login audit line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "scoped_board_sim.h"
#include "server_process.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Passed to the server as AUTH_PASSWORD and sent again by login.
const std::string kPassword = "device-tests-pw";

// The Web UI binary, started as the operator of the simulated boards (their key and
// known_hosts), with a fixed own version; logged in when the access gate asks for it.
class WebUI {
 public:
  // The VERSION file sets the server's own version, reported as webui_version v0.19.4 and compared
  // with each board's observe version. AUTH_PASSWORD is set after env is moved in, and the
  // simulator's variables after that, so both override caller entries with the same key.
  explicit WebUI(ScopedBoardSim* sim, std::map<std::string, std::string> env = {}) {
    work_ = makeTempDir("qv-devices-work");
    std::ofstream(work_ + "/VERSION") << "0.19.4\n";
    ServerProcess::Options o;
    o.workDir = work_;
    o.env = std::move(env);
    o.env["AUTH_PASSWORD"] = kPassword;
    // Without a simulator the server runs with only the given environment, as in the discovery
    // test.
    if (sim != nullptr) {
      o.launcher = sim->clientLauncher();
      for (auto& [k, v] : sim->env()) o.env[k] = v;
    }
    server_ = std::make_unique<ServerProcess>(o);
    login();
  }
  // The server is stopped before its work directory is removed.
  ~WebUI() {
    server_.reset();
    removeTree(work_);
  }

  HttpResponse get(const std::string& path) { return call("GET", path, ""); }
  HttpResponse post(const std::string& path, const std::string& body) {
    return call("POST", path, body);
  }
  ServerProcess& server() { return *server_; }
  std::string devicesFile() const { return server_->configDir() + "/devices.json"; }

 private:
  // No cookie is sent until login has stored one. Each request may take up to 60 s, well above the
  // 10 s probe limit seen in the check errors.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body) {
    HttpRequest req;
    req.method = method;
    req.url = server_->baseURL() + path;
    req.body = body;
    if (!cookie_.empty()) req.headers.push_back("Cookie: " + cookie_);
    req.timeoutMs = 60000;
    return httpDo(req);
  }
  // Keeps only the name=value part of the first Set-Cookie header. If there is none, the cookie
  // stays empty and later requests go without one.
  void login() {
    auto res = call("POST", "/api/login", json{{"password", kPassword}}.dump());
    for (const auto& v : res.headerValues("Set-Cookie")) {
      if (cookie_.empty()) cookie_ = v.substr(0, v.find(';'));
    }
  }

  std::string work_;
  std::unique_ptr<ServerProcess> server_;
  std::string cookie_;
};

// Parses without exceptions, so a body that is not JSON yields a discarded value and the field
// checks fail instead of aborting the test.
json checkBoard(WebUI& ui, const ScopedBoardSim::Board& b) {
  auto res = ui.post("/api/devices/check", json{{"host", b.host}, {"user", b.user}}.dump());
  EXPECT_TRUE(res.error.empty()) << res.error;
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  return json::parse(res.body, nullptr, false);
}

// Polls until pred holds; false after the limit (the caller's assertion says what was missing).
bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last try after the deadline, so a condition that became true during the final sleep still
  // counts.
  return pred();
}

// Reads the whole file as text; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the board's observe with a shell script.
void replaceObserve(ScopedBoardSim& sim, const std::string& board, const std::string& script) {
  // The quoted 'EOF' delimiter keeps the board's shell from expanding anything in the script text.
  sim.exec(board, "cat > /root/rp-fpga-project/observe <<'EOF'\n#!/bin/sh\n" + script +
                      "\nEOF\nchmod 755 /root/rp-fpga-project/observe");
}

class DevicesWithBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Every board test is skipped, with the reason, where the simulator cannot run.
    if (!ScopedBoardSim::available(&why)) GTEST_SKIP() << why;
  }
};

class DeviceCheck : public DevicesWithBoards {};

TEST_F(DeviceCheck, StatusTxAndVersionOfSimulatedBoards) {
  ScopedBoardSim sim("10.190.11");
  auto idle = sim.up("idle", {"--observe-version", "0.19.4"});
  auto busy = sim.up("busy", {"--observe-version", "0.19.3"});
  auto newer = sim.up("newer", {"--observe-version", "0.20.0"});
  auto bare = sim.up("bare", {"--no-project"});
  // A measuring observe and a running TX waveform.
  sim.exec("busy",
           "cd /root/rp-fpga-project && mkdir -p /tmp/obs && OBSERVE_SIM_INTERVAL_MS=2000 "
           "nohup ./observe -s t1 --device-type 125-14 --mode raw -o /tmp/obs "
           ">/tmp/obs.log 2>&1 & python3 /root/rp-fpga-project/scripts/tx_asg.py sine");
  WebUI ui(&sim);

  // before runs just ahead of its check and changes the simulator for good, so the order of cases
  // matters. legacy rewrites newer's observe only after the newer case, and hung rewrites idle's
  // only after the idle case.
  struct Case {
    std::string what;
    ScopedBoardSim::Board board;
    std::function<void()> before;
    std::string status, tx, version, verdict, errorStart;
  } cases[] = {
      {"idle", idle, nullptr, "standby", "idle", "v0.19.4", "current", ""},
      {"measuring", busy, nullptr, "active", "active", "v0.19.3", "outdated", ""},
      {"newer", newer, nullptr, "standby", "idle", "v0.20.0", "newer", ""},
      {"legacy", newer, [&] { replaceObserve(sim, "newer", "exit 0"); }, "standby", "idle",
       "legacy", "outdated", ""},
      {"no project", bare, nullptr, "standby", "idle", "missing", "missing", ""},
      {"cut", bare, [&] { sim.cut("bare"); }, "offline", "unknown", "unknown", "unknown",
       "exit status 255: "},
      // Accepts the connection, then never finishes the probe.
      {"hung", idle, [&] { replaceObserve(sim, "idle", "exec sleep 100000"); }, "offline",
       "unknown", "unknown", "unknown", "no answer within 10s: signal: killed"},
  };
  // Against the server's own 0.19.4, 0.19.3 counts as outdated and 0.20.0 as newer. An observe
  // that exits without printing a version counts as legacy and outdated.
  for (const auto& c : cases) {
    if (c.before) c.before();
    json reply = checkBoard(ui, c.board);
    SCOPED_TRACE(c.what + ": " + reply.dump());
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(reply["tx_status"], c.tx);
    EXPECT_EQ(reply["observe_version"], c.version);
    EXPECT_EQ(reply["observe_version_status"], c.verdict);
    EXPECT_EQ(reply["webui_version"], "v0.19.4");
    // error is present only for offline boards, and only its start is fixed.
    EXPECT_EQ(reply.contains("error"), !c.errorStart.empty());
    EXPECT_TRUE(reply.value("error", "").starts_with(c.errorStart));
  }

  // The boards talked to are in the neighbour table now, found by their vendor prefix.
  auto res = ui.get("/api/devices/discover");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  json found = json::parse(res.body);
  ASSERT_TRUE(found.is_array());
  for (const auto& b : {idle, busy}) {
    json want = {{"ip", b.host}, {"mac", b.mac}, {"hostname", b.hostname + ".local"}};
    EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << res.body;
  }

  EXPECT_FALSE(fs::exists(ui.devicesFile()));  // checks never write the list
  auto stray = unexpectedLogLines(ui.server().stderrText(), {"[AUDIT] event=login_success"});
  EXPECT_TRUE(stray.empty()) << ::testing::PrintToString(stray);
}

TEST_F(DeviceCheck, RebootTakesTheBoardDownAndItComesBack) {
  ScopedBoardSim sim("10.190.13");
  auto board = sim.up("r", {"--observe-version", "0.19.4"});
  sim.exec("r", "touch /tmp/before-reboot");
  WebUI ui(&sim);

  // The reply comes once the command is sent, before the board goes down.
  auto res = ui.post("/api/devices/reboot", json{{"host", board.host}, {"user", "root"}}.dump());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "Reboot command sent");

  // The session usually drops under the command (logged once, not an error for the browser);
  // when reboot returns before the network goes down, nothing is logged.
  const std::string note =
      "Reboot command sent to root@" + board.host + ". Note: SSH might disconnect: ";
  auto log = ui.server().stderrText();
  std::size_t count = 0;
  // Counts how often the note appears; zero and one are both accepted.
  for (std::size_t pos = log.find(note); pos != std::string::npos; pos = log.find(note, pos + 1)) {
    ++count;
  }
  EXPECT_LE(count, 1U) << log;
  EXPECT_TRUE(unexpectedLogLines(log, {note, "[AUDIT] event=login_success"}).empty()) << log;

  // Back up after the reboot, with a fresh /tmp.
  ASSERT_TRUE(waitUntil([&] { return checkBoard(ui, board)["status"] == "standby"; },
                        std::chrono::seconds(60)));
  // A file placed in /tmp before the reboot must be gone, which shows the board really restarted.
  EXPECT_EQ(sim.exec("r", "test -e /tmp/before-reboot && echo kept || echo gone"), "gone\n");
}

class DeviceMonitor : public DevicesWithBoards {};

// The browser saves the list while a cycle waits for a slow board: the edit survives, and each
// result lands in the entry of its own board.
TEST_F(DeviceMonitor, EditsDuringACycleSurviveAndResultsLandInTheirEntries) {
  ScopedBoardSim sim("10.190.12");
  auto fast = sim.up("fast", {"--observe-version", "0.19.4"});
  auto slow = sim.up("slow", {"--observe-version", "0.19.4"});
  // Each probe of this board waits until the test lets it go.
  replaceObserve(sim, "slow",
                 "touch /root/probe-started\n"
                 "while [ ! -e /root/probe-release ]; do sleep 0.05; done\n"
                 "rm -f /root/probe-release /root/probe-started\n"
                 "echo 'observe 0.19.4'");
  WebUI ui(&sim);

  // The third entry has no board behind it, so the cycle also meets an unreachable host.
  json list = {{{"host", fast.host}, {"user", "root"}, {"label", "fast"}},
               {{"host", slow.host}, {"user", "root"}, {"label", "slow"}},
               {{"host", "10.190.12.251"}, {"user", "root"}, {"label", "no board there"}}};
  ASSERT_EQ(ui.post("/api/devices", list.dump()).status, 200);

  ASSERT_TRUE(
      waitUntil([&] { return fs::exists(slow.home + "/probe-started"); }, std::chrono::seconds(60)))
      << "no monitor cycle reached the slow board";
  // Reordered, one label changed, the unreachable entry removed, a board added.
  json edited = {{{"host", "10.190.12.250"}, {"user", "root"}, {"label", "added"}},
                 {{"host", slow.host}, {"user", "root"}, {"label", "slow, edited"}},
                 {{"host", fast.host}, {"user", "root"}, {"label", "fast"}}};
  // Saving while the slow probe is blocked must succeed, and the list read back is exactly the
  // edited one, with no status fields yet.
  auto saved = ui.post("/api/devices", edited.dump());
  ASSERT_EQ(saved.status, 200) << saved.error;  // not blocked by the probe in progress
  auto duringProbe = ui.get("/api/devices");
  EXPECT_EQ(json::parse(duringProbe.body), edited);

  // Releasing the probe lets the cycle finish. Since the list was reordered, its results must be
  // matched to entries by host, not by position.
  std::ofstream(slow.home + "/probe-release").close();
  json after;
  ASSERT_TRUE(waitUntil(
      [&] {
        after = json::parse(ui.get("/api/devices").body, nullptr, false);
        // Index 1 is the slow board in the edited list, so its last_checked marks the end of the
        // blocked cycle.
        return after.is_array() && after.size() == 3 && after[1].contains("last_checked");
      },
      std::chrono::seconds(60)))
      << after.dump();

  ASSERT_EQ(after.size(), 3U) << after.dump(2);
  EXPECT_EQ(after[0], edited[0]);  // added during the cycle: no results yet
  EXPECT_EQ(after[1]["label"], "slow, edited");
  EXPECT_EQ(after[2]["label"], "fast");
  for (int i : {1, 2}) {
    SCOPED_TRACE(after[i].dump());
    EXPECT_EQ(after[i]["status"], "standby");
    EXPECT_EQ(after[i]["tx_status"], "idle");
    EXPECT_EQ(after[i]["observe_version"], "v0.19.4");
    EXPECT_EQ(after[i]["observe_version_status"], "current");
    EXPECT_EQ(after[i]["webui_version"], "v0.19.4");
  }
  // The saved file must equal the list printed with a two-space indent, and its mode must be 0644.
  std::string text = slurp(ui.devicesFile());
  EXPECT_EQ(text, after.dump(2));
  struct stat st {};
  ASSERT_EQ(::stat(ui.devicesFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  auto stray = unexpectedLogLines(ui.server().stderrText(), {"[AUDIT] event=login_success"});
  EXPECT_TRUE(stray.empty()) << ::testing::PrintToString(stray);
}

// A cut board, a hung observe and an empty address must each be recorded as offline with unknown
// fields.
TEST_F(DeviceMonitor, UnreachableAndHungBoardsBecomeOffline) {
  ScopedBoardSim sim("10.190.15");
  auto cut = sim.up("cut");
  auto hung = sim.up("hung");
  sim.cut("cut");
  replaceObserve(sim, "hung", "exec sleep 100000");
  WebUI ui(&sim);
  json list = json::array();
  for (const auto& b : {hung, cut}) list.push_back({{"host", b.host}, {"user", "root"}});
  list.push_back({{"host", "10.190.15.250"}, {"user", "root"}});  // nothing at that address
  ASSERT_EQ(ui.post("/api/devices", list.dump()).status, 200);

  json after;
  ASSERT_TRUE(waitUntil(
      [&] {
        after = json::parse(ui.get("/api/devices").body, nullptr, false);
        // The last entry is the empty address; the wait allows up to 90 s for it.
        return after.is_array() && after.size() == 3 && after[2].contains("last_checked");
      },
      std::chrono::seconds(90)))
      << after.dump();
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE(after[i].dump());
    EXPECT_EQ(after[i]["status"], "offline");
    EXPECT_EQ(after[i]["tx_status"], "unknown");
    EXPECT_EQ(after[i]["observe_version"], "unknown");
    EXPECT_EQ(after[i]["observe_version_status"], "unknown");
    EXPECT_EQ(after[i]["webui_version"], "v0.19.4");
  }
  // Unreachable boards are results, not errors.
  auto stray = unexpectedLogLines(ui.server().stderrText(), {"[AUDIT] event=login_success"});
  EXPECT_TRUE(stray.empty()) << ::testing::PrintToString(stray);
}

// The neighbour table comes from whatever `arp` is first on the search path.
TEST(DiscoverEndpoint, ArpFromTheSearchPath) {
  std::string bin = makeTempDir("qv-arp-bin");
  std::string empty = makeTempDir("qv-arp-none");
  // Three neighbour lines: two in arp -a form with different MAC prefixes, and one in
  // dash-separated form.
  std::ofstream(bin + "/table.txt") << "? (192.168.7.23) at 0:26:32:f0:a:5 [ether] on eth0\n"
                                       "? (192.168.7.1) at 3c:84:6a:12:34:56 [ether] on eth0\n"
                                       "  192.168.7.24   00-26-32-f0-0a-06   dynamic\n";
  // The fake arp prints the table only when called with -a; owner_all below makes the script
  // executable.
  std::ofstream(bin + "/arp") << "#!/bin/sh\n[ \"$1\" = -a ] || exit 2\nexec /bin/cat " << bin
                              << "/table.txt\n";
  fs::permissions(bin + "/arp", fs::perms::owner_all);
  {
    WebUI ui(nullptr, {{"PATH", bin}});
    auto res = ui.get("/api/devices/discover");
    EXPECT_EQ(res.status, 200);
    // Only the first line is kept. Its MAC is zero-padded to 00:26:32:f0:0a:05, and the hostname
    // is rp- plus the last three bytes plus .local. The other prefix and the dash form are
    // dropped.
    EXPECT_EQ(res.body,
              R"([{"ip":"192.168.7.23","mac":"00:26:32:f0:0a:05","hostname":"rp-f00a05.local"}])"
              "\n");
  }
  {
    // With no arp on PATH, the endpoint still answers 200 with an empty JSON array.
    WebUI ui(nullptr, {{"PATH", empty}});
    auto res = ui.get("/api/devices/discover");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "[]\n");
    EXPECT_EQ(ui.post("/api/devices/discover", "").status, 405);
  }
  // Both directories are removed only after each server was stopped at the end of its scope.
  removeTree(bin);
  removeTree(empty);
}

}  // namespace
}  // namespace qv::testing
