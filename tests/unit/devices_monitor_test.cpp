/*
 * Tests the background monitor in three parts. One cycle reads devices.json, probes the entries it
 * can, logs the ones it must skip and writes the results back. mergeProbeResults copies results
 * into a list that may have changed meanwhile. nextMonitorCycle schedules cycles on a fixed grid
 * without piling up runs after a slow cycle. The cycle fixture redirects XDG_CONFIG_HOME and the
 * working directory into a per-test scratch root and captures stderr to check the log lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "devices/monitor.h"
#include "devices/version_status.h"

namespace qv::devices {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Splits on newlines; a trailing newline adds no empty element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class MonitorCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("qv-monitor-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "work");
    // The config directory is created up front so tests can write devices.json without creating it
    // first.
    fs::create_directories(root / "config" / "quelvane-webui");
    oldCwd = fs::current_path();
    fs::current_path(root / "work");
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedXDG = old;
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    file = root / "config" / "quelvane-webui" / "devices.json";
  }
  void TearDown() override {
    fs::current_path(oldCwd);
    if (savedXDG) {
      ::setenv("XDG_CONFIG_HOME", savedXDG->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root);
  }
  std::string fileText() const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // One cycle; its log lines without the date prefix.
  std::vector<std::string> cycle() {
    ::testing::internal::CaptureStderr();
    // The cycle logs to stderr, which is captured around this single call.
    monitorCycle();
    std::vector<std::string> out;
    for (auto& l : lines(::testing::internal::GetCapturedStderr())) {
      // Lines of 20 characters or fewer are kept whole, so a short line is not cut to nothing.
      out.push_back(l.size() > 20 ? l.substr(20) : l);
    }
    return out;
  }

  fs::path root, oldCwd, file;
  std::optional<std::string> savedXDG;
};

// Of five entries only the one with a valid host and user is probed. A missing user, a missing
// host and a non-text host are skipped silently; only the invalid user is logged.
TEST_F(MonitorCycleTest, ProbesWhatItCanAndSkipsTheRest) {
  std::ofstream(file) << json::array(
                             {
                                 {{"host", "rp1"}},
                                 {{"host", "rp1"}, {"user", "-bad"}},
                                 {{"host", "127.0.0.1:1"}, {"user", "root"}, {"label", "x"}},
                                 {{"name", "no target"}},
                                 {{"host", 5}, {"user", "root"}},
                             })
                             .dump();
  auto log = cycle();
  // Exactly one log line: the unreachable board is not logged as an error.
  ASSERT_EQ(log.size(), 1U) << ::testing::PrintToString(log);
  EXPECT_TRUE(
      log[0].starts_with("Background Monitor Error: skipping device 1: invalid SSH user "
                         "\"-bad\""))
      << log[0];

  std::string text = fileText();
  json after = json::parse(text);
  // The file is rewritten pretty-printed with two-space indentation.
  EXPECT_EQ(text, after.dump(2));
  ASSERT_EQ(after.size(), 5U);
  const json nulls = {{"status", nullptr},          {"tx_status", nullptr},
                      {"observe_version", nullptr}, {"observe_version_status", nullptr},
                      {"webui_version", nullptr},   {"last_checked", nullptr}};
  // Entries that were not probed carry no results; the merge writes the keys as null.
  json first = nulls;
  first["host"] = "rp1";
  EXPECT_EQ(after[0], first);
  json second = nulls;
  second["host"] = "rp1";
  second["user"] = "-bad";
  EXPECT_EQ(after[1], second);
  json third = after[2];
  EXPECT_EQ(third["label"], "x");
  EXPECT_EQ(third["status"], "offline");
  EXPECT_EQ(third["tx_status"], "unknown");
  EXPECT_EQ(third["observe_version"], "unknown");
  EXPECT_EQ(third["observe_version_status"], "unknown");
  EXPECT_EQ(third["webui_version"], currentObserveCompareVersion());
  // last_checked is local date and time to the second, in the form 2024-01-31 12:00:00 as the
  // pattern requires.
  EXPECT_TRUE(std::regex_match(third["last_checked"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << third["last_checked"];
  json fourth = nulls;
  fourth["name"] = "no target";
  EXPECT_EQ(after[3], fourth);
  json fifth = nulls;
  fifth["host"] = 5;
  fifth["user"] = "root";
  EXPECT_EQ(after[4], fifth);
}

TEST_F(MonitorCycleTest, FileProblems) {
  // With no file the cycle logs nothing and does not create one.
  EXPECT_TRUE(cycle().empty());
  EXPECT_FALSE(fs::exists(file));

  // Each of these bodies, including valid JSON that is not an array of objects such as [1], is
  // reported as a parse failure and leaves the file byte for byte as it was.
  for (std::string bad : {"{\"host\":\"a\"}", "[{\"host\":", "", "[1]"}) {
    std::ofstream(file) << bad;
    auto log = cycle();
    ASSERT_EQ(log.size(), 1U) << bad;
    EXPECT_TRUE(log[0].starts_with("Background Monitor Error: json parse failed: ")) << log[0];
    EXPECT_EQ(fileText(), bad);
  }

  fs::remove(file);
  // A directory in place of the file gives a read error instead of a parse error.
  fs::create_directories(file);
  auto log = cycle();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_TRUE(log[0].starts_with("Background Monitor Error: could not read devices.json: "))
      << log[0];
}

// Results are matched to fresh entries by host and user. When a pair was probed twice, the first
// result wins: both a/root entries get "active", not "standby". A pair probed with no results
// (c/pi) gets nulls written over its own values. Unprobed pairs (d, a/admin) are untouched, and
// results for removed entries (b) are dropped. Other keys, like label, stay as the browser left
// them.
TEST(MonitorMerge, ResultsFollowHostAndUser) {
  auto probed = json::parse(R"([
    {"host":"a","user":"root","status":"active","tx_status":"idle","observe_version":"v1",
     "observe_version_status":"current","webui_version":"v1","last_checked":"t1"},
    {"host":"b","user":"root","status":"offline","tx_status":"unknown",
     "observe_version":"unknown","observe_version_status":"unknown","webui_version":"v1",
     "last_checked":"t2"},
    {"host":"a","user":"root","status":"standby"},
    {"host":"c","user":"pi"}
  ])");
  // The browser meanwhile reordered, edited, removed b, added d and a second a/root.
  auto fresh = json::parse(R"([
    {"host":"d","user":"root","label":"new"},
    {"host":"a","user":"root","label":"edited","status":"stale"},
    {"host":"c","user":"pi","status":"kept?"},
    {"host":"a","user":"root"},
    {"host":"a","user":"admin"}
  ])");
  mergeProbeResults(fresh, probed);
  auto want = json::parse(R"([
    {"host":"d","user":"root","label":"new"},
    {"host":"a","user":"root","label":"edited","status":"active","tx_status":"idle",
     "observe_version":"v1","observe_version_status":"current","webui_version":"v1",
     "last_checked":"t1"},
    {"host":"c","user":"pi","status":null,"tx_status":null,"observe_version":null,
     "observe_version_status":null,"webui_version":null,"last_checked":null},
    {"host":"a","user":"root","status":"active","tx_status":"idle","observe_version":"v1",
     "observe_version_status":"current","webui_version":"v1","last_checked":"t1"},
    {"host":"a","user":"admin"}
  ])");
  EXPECT_EQ(fresh, want) << fresh.dump(2);
}

// The cases fit this rule: the next tick is the larger of lastTick + 1 and the last tick already
// due at endedAt, and it starts at the later of that tick's time and endedAt. Example: lastTick 0,
// ended at 25 s with a 10 s period: ticks 1 and 2 are due, so tick 2 runs at once at 25 s.
TEST(MonitorTicks, SlowCyclesDoNotPileUp) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  // Converts a whole number of seconds into a time point on the test's own clock.
  const auto s = [&](int n) { return t0 + seconds(n); };
  struct Case {
    long long lastTick;
    int endedAt;
    long long tick;
    int startsAt;
  } cases[] = {
      {0, 1, 1, 10},   // a short first cycle: the next one on the first tick
      {3, 32, 4, 40},  // a short cycle
      {0, 10, 1, 10},  // ended right on the tick: it runs now
      {0, 25, 2, 25},  // ticks 1 and 2 fell due: one runs at once, as tick 2
      {2, 31, 3, 31},  // and then tick 3 (30 s) is overdue too: at once again
      {0, 95, 9, 95},  // many missed ticks: still only one cycle
  };
  for (const auto& c : cases) {
    // t0 is the monitor's start time and seconds(10) the period; tick n is due at t0 + n × 10 s.
    NextCycle next = nextMonitorCycle(t0, seconds(10), c.lastTick, s(c.endedAt));
    EXPECT_EQ(next.tick, c.tick) << c.lastTick << "@" << c.endedAt;
    EXPECT_EQ(next.at, s(c.startsAt)) << c.lastTick << "@" << c.endedAt;
  }
}

}  // namespace
}  // namespace qv::devices
