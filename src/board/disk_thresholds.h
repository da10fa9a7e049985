#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"

// The RX board's free space: the status record shown to the operator, the two thresholds with
// their defaults, and the time-to-full estimate.
namespace qv {

inline constexpr std::int64_t kDefaultRemoteFreeSpaceWarnBytes = 1'073'741'824;    // 1 GiB
inline constexpr std::int64_t kDefaultRemoteFreeSpaceCriticalBytes = 209'715'200;  // 200 MiB

struct RemoteDiskStatus {
  std::string Path;
  std::string MountPoint;
  std::int64_t FreeBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t UsedBytes = 0;
  double FreePercent = 0;
  std::string Status;  // "ok", "warn", "critical", or "unknown" after a failed probe
  std::int64_t WarnBytes = 0;
  std::int64_t CriticalBytes = 0;
  std::int64_t BytesPerMeasurement = 0;
  double CycleSec = 0;
  double BytesPerSec = 0;
  std::optional<double> TimeToFullSec;
  std::string CheckedAt;
  std::string Source;  // "df" or "observe"
  std::string Error;

  bool operator==(const RemoteDiskStatus&) const = default;
};

// One free-space reading before thresholds turn it into a status.
struct diskReading {
  std::string Path;
  std::string MountPoint;
  std::int64_t FreeBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t UsedBytes = 0;
  double FreePercent = 0;
  std::string Source;
};

// Keys in declaration order; empty optional fields are left out.
nlohmann::ordered_json remoteDiskStatusToJSON(const RemoteDiskStatus& status);
// Reads what remoteDiskStatusToJSON wrote; missing keys stay zero, wrong types are an error.
Result<RemoteDiskStatus> remoteDiskStatusFromJSON(const nlohmann::json& j);

struct RemoteFreeSpaceThresholds {
  std::int64_t warn = 0;
  std::int64_t critical = 0;
};

// 0 means the default; negatives and a warning below the critical threshold are errors.
Result<RemoteFreeSpaceThresholds> normalizeRemoteFreeSpaceThresholds(std::int64_t warnBytes,
                                                                     std::int64_t criticalBytes);

struct TimeToFullEstimate {
  std::optional<double> timeToFullSec;  // absent when no rate is known
  double bytesPerSec = 0;
};

TimeToFullEstimate estimateTimeToFullSec(std::int64_t freeBytes, std::int64_t bytesPerMeasurement,
                                         double secondsPerMeasurement);

// A duration in seconds for the operator ("約 2時間 5分").
std::string formatDiskDuration(double seconds);

}  // namespace qv
