/*
 * Tests the free-space helpers for the remote data disk: normalising the warn and critical
 * thresholds, estimating how long until the disk fills, rendering durations as short text, and
 * writing RemoteDiskStatus as JSON. The threshold and estimate functions return error-or-value or
 * optional results, and the tests check both branches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "board/disk_thresholds.h"

namespace qv {
namespace {

TEST(DiskThresholds, DefaultsAndChecks) {
  // Zero selects the defaults, 2^30 bytes to warn and 200 × 2^20 bytes to be critical. Equal
  // values pass, so the rule is warn >= critical.
  auto d = normalizeRemoteFreeSpaceThresholds(0, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->warn, 1'073'741'824);
  EXPECT_EQ(d->critical, 209'715'200);

  auto same = normalizeRemoteFreeSpaceThresholds(100, 100);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->warn, 100);
  EXPECT_EQ(same->critical, 100);

  // The default critical threshold applies before the comparison.
  EXPECT_EQ(normalizeRemoteFreeSpaceThresholds(100, 0).error().message(),
            "remoteFreeSpaceWarnBytes (100) must be >= remoteFreeSpaceCriticalBytes (209715200)");
  EXPECT_EQ(normalizeRemoteFreeSpaceThresholds(100, 200).error().message(),
            "remoteFreeSpaceWarnBytes (100) must be >= remoteFreeSpaceCriticalBytes (200)");
  EXPECT_EQ(normalizeRemoteFreeSpaceThresholds(-1, 0).error().message(),
            "remoteFreeSpaceWarnBytes must be 0 or greater (got -1)");
  EXPECT_EQ(normalizeRemoteFreeSpaceThresholds(0, -5).error().message(),
            "remoteFreeSpaceCriticalBytes must be 0 or greater (got -5)");
  // Each threshold falls back to its default on its own.
  auto warnDefault = normalizeRemoteFreeSpaceThresholds(0, 500);
  ASSERT_TRUE(warnDefault);
  EXPECT_EQ(warnDefault->warn, 1'073'741'824);
  EXPECT_EQ(warnDefault->critical, 500);
}

// The rate is bytesPerMeasurement / cycle and the time is free / rate: 100 / 2.0 = 50 bytes per
// second, then 1000 / 50 = 20 seconds. No free space gives a present zero. A non-positive size, a
// non-positive, infinite or NaN cycle, or a rate that overflows gives no time and a rate of 0.
TEST(DiskThresholds, TimeToFull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::int64_t freeBytes, bytesPerMeasurement;
    double cycle;
    std::optional<double> wantTime;
    double wantRate;
  } cases[] = {
      {1000, 100, 2.0, 20.0, 50.0},
      {0, 100, 2.0, 0.0, 50.0},  // nothing left: present and zero
      {-5, 100, 2.0, 0.0, 50.0},
      {1000, 0, 2.0, std::nullopt, 0},
      {1000, -1, 2.0, std::nullopt, 0},
      {1000, 100, 0, std::nullopt, 0},
      {1000, 100, -1, std::nullopt, 0},
      {1000, 100, inf, std::nullopt, 0},
      {1000, 100, nan, std::nullopt, 0},
      {1000, 100, 1e-320, std::nullopt, 0},  // rate overflows to infinity
  };
  for (const auto& c : cases) {
    auto e = estimateTimeToFullSec(c.freeBytes, c.bytesPerMeasurement, c.cycle);
    EXPECT_EQ(e.timeToFullSec, c.wantTime)
        << c.freeBytes << " " << c.bytesPerMeasurement << " " << c.cycle;
    EXPECT_DOUBLE_EQ(e.bytesPerSec, c.wantRate);
  }
}

// Non-positive, NaN and infinite inputs all print zero seconds. Other inputs round to the nearest
// second, with anything positive shown as at least one, and 59.5 rounds to 60 and moves to
// minutes. Two units are shown: a zero seconds part is dropped after minutes, but a zero smaller
// unit is kept after hours and days.
TEST(DiskThresholds, DurationTexts) {
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {0, "0秒"},
      {-3, "0秒"},
      {std::numeric_limits<double>::quiet_NaN(), "0秒"},
      {std::numeric_limits<double>::infinity(), "0秒"},
      {0.4, "1秒"},
      {0.5, "1秒"},
      {1.49, "1秒"},
      {59.4, "59秒"},
      {59.5, "約 1分"},
      {61, "約 1分 1秒"},
      {3599, "約 59分 59秒"},
      {3600, "約 1時間 0分"},
      {86399, "約 23時間 59分"},
      {86400, "約 1日 0時間"},
      {90000, "約 1日 1時間"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDiskDuration(c.seconds), c.want) << c.seconds;
  }
  // A zero estimate and a very large value both format without failing.
  EXPECT_EQ(formatDiskDuration(*estimateTimeToFullSec(0, 10, 1).timeToFullSec), "0秒");
  EXPECT_TRUE(formatDiskDuration(1e300).starts_with("約 "));
}

// Unset or empty fields are left out, and the rest keep this order. freePercent is written as a
// floating value.
TEST(DiskThresholds, StatusJSONKeepsOrderAndLeavesOutEmptyFields) {
  RemoteDiskStatus s;
  s.FreeBytes = 10;
  s.TotalBytes = 100;
  s.UsedBytes = 90;
  s.FreePercent = 10;
  s.Status = "critical";
  s.WarnBytes = 50;
  s.CriticalBytes = 20;
  EXPECT_EQ(remoteDiskStatusToJSON(s).dump(),
            R"({"freeBytes":10,"totalBytes":100,"usedBytes":90,"freePercent":10.0,)"
            R"("status":"critical","warnBytes":50,"criticalBytes":20})");

  s.Path = "/root/rp-fpga-project/data/s1";
  s.MountPoint = "/";
  s.BytesPerMeasurement = 4096;
  s.CycleSec = 0.5;
  s.BytesPerSec = 8192;
  // A TimeToFullSec holding zero is still written, while the other fields are left out when empty.
  s.TimeToFullSec = 0.0;
  s.CheckedAt = "2024-01-02 03:04:05";
  s.Source = "df";
  s.Error = "x";
  auto j = remoteDiskStatusToJSON(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "path", "mountPoint", "freeBytes", "totalBytes", "usedBytes", "freePercent",
                      "status", "warnBytes", "criticalBytes", "bytesPerMeasurement", "cycleSec",
                      "bytesPerSec", "timeToFullSec", "checkedAt", "source", "error"}));
  // The record reads back equal. A wrongly typed field or a non-object gives no record.
  auto back = remoteDiskStatusFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  EXPECT_FALSE(remoteDiskStatusFromJSON(nlohmann::json::parse(R"({"freeBytes":"10"})")));
  EXPECT_FALSE(remoteDiskStatusFromJSON(nlohmann::json::parse("[]")));
}

}  // namespace
}  // namespace qv
