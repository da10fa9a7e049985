// The observation unit's life on a simulated RX board: start, refusal, stop, monitor, log stream.
#include "board/observation_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "board/active_units.h"
#include "board/observation_stream.h"
#include "board/tx_command.h"
#include "board_sim.h"
#include "core/timings.h"
#include "http/event_stream.h"
#include "http/server.h"
#include "http_client.h"
#include "remote/remote_command.h"

namespace qv {
namespace {

using testing::BoardSim;

constexpr const char* kUser = "root";
// The start asks the unit's state once, a few ssh round trips after `systemctl start`; a unit
// meant to end by itself must still be running then.
constexpr const char* kOutlivesTheStartCheck = "OBSERVE_SIM_READY_DELAY_MS=8000";

// Count "0" gives a unit that keeps running until stopped (see
// MonitorSendsNothingWhenItsContextEnds); the tests that need a unit ending on its own pass "3".
observeSpec rawSpec(const std::string& session, const std::string& count = "0") {
  observeSpec s;
  s.Session = session;
  s.DeviceType = "125-14";
  s.Mode = "raw";
  s.Count = count;
  return s;
}

// Waits (bounded) until the condition holds; the bound only keeps a broken build from hanging.
template <typename F>
bool eventually(F condition) {
  // 600 polls at 100 ms bound the wait at about a minute; the condition is checked once more after
  // the last sleep.
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// One board for the whole suite; every test stops the units it started.
class ObservationUnitTest : public ::testing::Test {
 protected:
  // A failed up is stored in setupError rather than asserted here, so every test fails in SetUp
  // with the message. The timings are saved before the monitor interval is shortened to 200 ms,
  // and TearDownTestSuite restores them.
  static void SetUpTestSuite() {
    if (!BoardSim::available()) return;
    auto up = BoardSim::up("obs");
    if (!up) {
      setupError = up.error().message();
      return;
    }
    board = std::move(*up);
    savedTimings = timings();
    timings().observationMonitorInterval = std::chrono::milliseconds(200);
  }
  static void TearDownTestSuite() {
    // An empty name means up never succeeded, so there is neither a board to bring down nor
    // timings to restore.
    if (board.name.empty()) return;
    timings() = savedTimings;
    EXPECT_TRUE(BoardSim::down(board.name));
    board = {};
  }
  void SetUp() override {
    // Not being root is a reason to skip; any other setup failure while running as root fails the
    // test.
    if (!BoardSim::available()) {
      if (::geteuid() != 0) GTEST_SKIP() << BoardSim::unavailableReason();
      FAIL() << BoardSim::unavailableReason();
    }
    ASSERT_EQ(setupError, "");
  }
  // Stops every unit the board lists and drops this host's registry entry, so the next test's
  // start is not refused as "already active".
  void TearDown() override {
    if (board.name.empty()) return;
    clearFaults();
    auto units = listActiveObservationUnits(Context::background(), kUser, host());
    if (units) {
      for (const auto& unit : *units) {
        (void)stopSystemdObservation(Context::background(), kUser, host(), unit);
      }
    }
    if (auto unit = getActiveDeviceUnit(kUser, host())) clearActiveDeviceUnit(kUser, host(), *unit);
  }

  static const std::string& host() { return board.host; }
  static remote::CapturedOutput onBoard(const std::string& script) {
    return BoardSim::exec(board.name, script);
  }
  static std::string boardShell(const std::string& script) { return onBoard(script).out; }
  static void setFaults(std::vector<std::string> keyValues) {
    // The board name goes in front, giving "fault <name> KEY=VALUE ...".
    keyValues.insert(keyValues.begin(), {"fault", board.name});
    ASSERT_TRUE(remote::run(BoardSim::command(keyValues)));
  }
  static void clearFaults() {
    (void)remote::run(BoardSim::command({"fault", board.name, "--clear"}));
  }

  // Shared by every test in the suite and reset only in TearDownTestSuite.
  static inline testing::Board board;
  static inline std::string setupError;
  static inline Timings savedTimings;
};

TEST_F(ObservationUnitTest, StartRefuseAndStop) {
  auto bg = Context::background();
  auto spec = rawSpec("it-a");
  // A successful start names the unit after the session, records it as this host's active unit,
  // and leaves it active, because count 0 has no end.
  auto started = startSystemdObservation(bg, kUser, host(), spec);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->unit, "quelvane-observe@it-a.service");
  EXPECT_EQ(started->remoteLog, "/root/rp-fpga-project/data/it-a/observe.log");
  EXPECT_EQ(getActiveDeviceUnit(kUser, host()), started->unit);

  auto state = observationUnitState(bg, kUser, host(), started->unit);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->active);
  EXPECT_EQ(state->state, "active");

  auto env = boardShell("cat /root/rp-fpga-project/data/it-a/observe.env");
  EXPECT_EQ(env, *buildObserveEnv(spec));
  // The environment file on the board matches buildObserveEnv exactly: 14 newline-terminated
  // lines.
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 14);

  // While it-a runs, a second start is refused before anything is written for it-b.
  auto second = startSystemdObservation(bg, kUser, host(), rawSpec("it-b"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "an observation is already active on " + host() + ": quelvane-observe@it-a.service");
  EXPECT_EQ(boardShell("test -e /root/rp-fpga-project/data/it-b && echo written || echo none"),
            "none\n");

  auto listed = listActiveObservationUnits(bg, kUser, host());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<std::string>{"quelvane-observe@it-a.service"});

  ASSERT_TRUE(stopSystemdObservation(bg, kUser, host(), started->unit));
  state = observationUnitState(bg, kUser, host(), started->unit);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->active);
  EXPECT_EQ(state->state, "inactive");
  auto result = observationUnitResult(bg, kUser, host(), started->unit);
  EXPECT_TRUE(result.status);
  EXPECT_EQ(result.result, "success");
  clearActiveDeviceUnit(kUser, host(), started->unit);
}

TEST_F(ObservationUnitTest, TwoActiveUnitsAreListedSortedAndBlockAStart) {
  // Started behind this process's back, with the very script it would send.
  for (const char* session : {"it-z", "it-m"}) {
    // The script runs on the board directly, so this process's registry never learns of these
    // units; the refusal below comes from listing the board.
    auto run = onBoard(*buildObserveStartScript(rawSpec(session)));
    ASSERT_TRUE(run.status) << run.err;
  }
  auto listed = listActiveObservationUnits(Context::background(), kUser, host());
  ASSERT_TRUE(listed) << listed.error().message();
  // The listing is sorted by name (it-m before it-z), whatever order the units were started in.
  EXPECT_EQ(*listed, (std::vector<std::string>{"quelvane-observe@it-m.service",
                                               "quelvane-observe@it-z.service"}));
  auto refused = startSystemdObservation(Context::background(), kUser, host(), rawSpec("it-n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "an observation is already active on " + host() +
                ": quelvane-observe@it-m.service, quelvane-observe@it-z.service");
}

// Each case breaks one project part, tries a start, and repairs the part before asserting, so a
// failed assertion never leaves the board broken for later tests.
TEST_F(ObservationUnitTest, MissingProjectPartsGiveTheScriptsError) {
  struct Case {
    const char* breakIt;
    const char* repair;
    const char* want;
  } cases[] = {
      {"chmod -x /root/rp-fpga-project/scripts/run-observe.sh",
       "chmod +x /root/rp-fpga-project/scripts/run-observe.sh",
       "systemd start failed: exit status 1: ERROR: run-observe.sh is missing or not executable: "
       "/root/rp-fpga-project/scripts/run-observe.sh. Run the Quelvane deploy."},
      {"mv /etc/systemd/system/quelvane-observe@.service /root/template.bak",
       "mv /root/template.bak /etc/systemd/system/quelvane-observe@.service",
       "systemd start failed: exit status 1: ERROR: systemd unit template is not installed: "
       "/etc/systemd/system/quelvane-observe@.service. Run the Quelvane deploy."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(onBoard(c.breakIt).status);
    auto started =
        startSystemdObservation(Context::background(), kUser, host(), rawSpec("it-miss"));
    ASSERT_TRUE(onBoard(c.repair).status);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
    // A failed start leaves no active unit registered.
    EXPECT_EQ(getActiveDeviceUnit(kUser, host()), std::nullopt);
  }
}

// Count 3 ends on its own with "success". The FAIL_AFTER fault gives "exit-code", and adding
// signal 9 gives "signal". Every case adds kOutlivesTheStartCheck so the unit is still running
// when the start checks its state.
TEST_F(ObservationUnitTest, MonitorReportsTheResultOnceTheUnitEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    const char* want;
  } cases[] = {
      {"count reached", {}, "success"},
      {"device program fails", {"OBSERVE_SIM_FAIL_AFTER=1"}, "exit-code"},
      {"device program killed",
       {"OBSERVE_SIM_FAIL_AFTER=1", "OBSERVE_SIM_FAIL_SIGNAL=9"},
       "signal"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's faults so that they do not add to this case's.
    clearFaults();
    auto faults = c.faults;
    faults.push_back(kOutlivesTheStartCheck);
    setFaults(faults);
    auto started =
        startSystemdObservation(Context::background(), kUser, host(), rawSpec("it-mon", "3"));
    ASSERT_TRUE(started) << c.name << ": " << started.error().message();
    auto results = std::make_shared<UnitResultQueue>();
    std::vector<std::string> logged;
    // The monitor polls the unit on its own thread and delivers the unit's result through the
    // queue; its log callback must never be called.
    std::thread monitor(monitorObservationUnit, Context::background(), kUser, host(), started->unit,
                        results, [&](const std::string& m) { logged.push_back(m); });
    auto result =
        results->receive(Context::withTimeout(Context::background(), std::chrono::minutes(2)));
    monitor.join();
    EXPECT_EQ(result, c.want) << c.name;
    EXPECT_TRUE(logged.empty()) << c.name << ": " << logged.front();
    clearActiveDeviceUnit(kUser, host(), started->unit);
  }
}

// Cancelling the monitor's context ends it with nothing in the queue, and the unit keeps running;
// TearDown then stops it.
TEST_F(ObservationUnitTest, MonitorSendsNothingWhenItsContextEnds) {
  auto started = startSystemdObservation(Context::background(), kUser, host(), rawSpec("it-ctx"));
  ASSERT_TRUE(started) << started.error().message();
  auto ctx = Context::withCancel(Context::background());
  auto results = std::make_shared<UnitResultQueue>();
  std::thread monitor(monitorObservationUnit, ctx, kUser, host(), started->unit, results,
                      MonitorLog{});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ctx->cancel();
  monitor.join();
  EXPECT_EQ(results->tryReceive(), std::nullopt);
  auto state = observationUnitState(Context::background(), kUser, host(), started->unit);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->active);
}

// A log path and a TX file name carrying quotes, $() and backticks must reach the board as single
// words. Nothing named pwned may appear under /root, and the TX log must record the name verbatim.
TEST_F(ObservationUnitTest, HostileValuesStayInsideTheirWords) {
  auto bg = Context::background();
  // The remote log path of a tail, quoted into `tail -F`.
  auto tail =
      tailObservationLog(Context::withTimeout(bg, std::chrono::seconds(3)), kUser, host(),
                         "/tmp/x'; touch /root/pwned-tail; echo '$(touch /root/pwned-sub)", true);
  ASSERT_TRUE(tail);
  (void)remote::combinedOutput(*tail);
  // A TX file name, quoted into the TX line, run on the board.
  auto line = buildRemoteTxCommand(
      "custom", host(),
      {{"--model", "125"}, {"--file", "a'; touch /root/pwned-tx; '`touch /root/pwned-bq`.csv"}});
  ASSERT_TRUE(line) << line.error().message();
  auto run = remote::runRemoteCommand(bg, kUser, host(), *line);
  EXPECT_FALSE(run.status);  // the file does not exist
  EXPECT_EQ(boardShell("ls /root | grep pwned || echo clean"), "clean\n");
  EXPECT_NE(boardShell("tail -n 1 /root/tx-commands.log")
                .find("a'; touch /root/pwned-tx; '`touch /root/pwned-bq`.csv"),
            std::string::npos);
}

// An in-process HTTP server whose one route streams an observation like the console's rx command.
class StreamServer {
 public:
  // Each request runs the whole observation stream inside the handler and reports a failure as an
  // "Error:" event. handlerDone_ is set only after streamSystemdObservation has returned.
  explicit StreamServer(observeSpec spec, std::string host)
      : server_([this, spec, host](http::Request& req, http::ResponseWriter& w) {
          if (!http::startEventStream(w)) return;
          http::EventWriter events(w);
          auto ok = streamSystemdObservation(req.context, events, kUser, host, spec);
          if (!ok) http::streamLog(events, "Error: {}", ok.error().message());
          handlerDone_ = true;
        }) {
    // Port "0" lets the system choose, and url() reads the chosen port back through boundPort.
    EXPECT_TRUE(server_.listen("127.0.0.1", "0"));
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  // close() comes before join() so that serve() returns and the thread can end.
  ~StreamServer() {
    server_.close();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_.boundPort()) + "/rx";
  }
  bool handlerDone() const { return handlerDone_; }

 private:
  // Atomic because the server thread writes it while the test thread polls it.
  std::atomic<bool> handlerDone_{false};
  http::Server server_;
  std::thread thread_;
};

// A count-3 unit ends by itself, so the stream carries the start line and measurement 3/3 and then
// closes. Afterwards the registry entry disappears.
TEST_F(ObservationUnitTest, StreamDeliversTheLogAndEndsWithTheUnit) {
  setFaults({kOutlivesTheStartCheck});
  StreamServer server(rawSpec("it-stream", "3"), host());
  testing::HttpRequest req;
  req.url = server.url();
  req.timeoutMs = 120'000;
  auto resp = testing::httpDo(req);
  ASSERT_EQ(resp.error, "");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("Content-Type"), "text/event-stream");
  EXPECT_NE(resp.body.find("data: Starting continuous measurement.\n\n"), std::string::npos)
      << resp.body;
  EXPECT_NE(resp.body.find("data: Starting measurement 3/3\n\n"), std::string::npos) << resp.body;
  EXPECT_EQ(resp.body.find("Error:"), std::string::npos) << resp.body;
  EXPECT_TRUE(eventually([&] { return !getActiveDeviceUnit(kUser, host()); }));
}

// The client stops reading once the start line arrives. The handler then finishes, but the unit
// stays active and stays registered until it is stopped.
TEST_F(ObservationUnitTest, ReaderThatLeavesLeavesTheUnitRunning) {
  StreamServer server(rawSpec("it-leave"), host());
  testing::HttpRequest req;
  req.url = server.url();
  req.timeoutMs = 120'000;
  std::string seen;
  req.onData = [&](const std::string& piece) {
    seen += piece;
    // Returning false once the start line has been seen ends the client's read early.
    return seen.find("Starting continuous measurement.") == std::string::npos;
  };
  (void)testing::httpDo(req);
  ASSERT_NE(seen.find("Starting continuous measurement."), std::string::npos) << seen;
  ASSERT_TRUE(eventually([&] { return server.handlerDone(); }));

  const std::string unit = "quelvane-observe@it-leave.service";
  auto state = observationUnitState(Context::background(), kUser, host(), unit);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->active);
  EXPECT_EQ(getActiveDeviceUnit(kUser, host()), unit);

  // Once the unit ends, the stream's monitor clears the registry entry.
  ASSERT_TRUE(stopSystemdObservation(Context::background(), kUser, host(), unit));
  EXPECT_TRUE(eventually([&] { return !getActiveDeviceUnit(kUser, host()); }));
}

}  // namespace
}  // namespace qv
