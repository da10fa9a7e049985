/*
 * Converts RemoteDiskStatus to and from JSON, checks warn and critical free-space thresholds,
 * estimates the time until the disk is full, and formats durations with Japanese units. toJSON
 * always writes the byte counts, percent, status and thresholds; other fields are written only
 * when non-empty or non-zero. fromJSON accepts missing or null keys as defaults, so omitted fields
 * read back as zero or empty.
 */
#include "board/disk_thresholds.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qv {

nlohmann::ordered_json remoteDiskStatusToJSON(const RemoteDiskStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.MountPoint.empty()) j["mountPoint"] = s.MountPoint;
  j["freeBytes"] = s.FreeBytes;
  j["totalBytes"] = s.TotalBytes;
  j["usedBytes"] = s.UsedBytes;
  j["freePercent"] = s.FreePercent;
  j["status"] = s.Status;
  j["warnBytes"] = s.WarnBytes;
  j["criticalBytes"] = s.CriticalBytes;
  // Zero rate fields are left out. remoteDiskStatusFromJSON reads them back as 0.
  if (s.BytesPerMeasurement != 0) j["bytesPerMeasurement"] = s.BytesPerMeasurement;
  if (s.CycleSec != 0) j["cycleSec"] = s.CycleSec;
  if (s.BytesPerSec != 0) j["bytesPerSec"] = s.BytesPerSec;
  if (s.TimeToFullSec) j["timeToFullSec"] = *s.TimeToFullSec;
  if (!s.CheckedAt.empty()) j["checkedAt"] = s.CheckedAt;
  if (!s.Source.empty()) j["source"] = s.Source;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

namespace {

// A missing or null key succeeds and leaves out unchanged. Strings need a JSON string, integer
// types need a JSON integer (so 1.5 for freeBytes fails), and other types accept any number.
template <typename T>
Status readField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  bool ok;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_integral_v<T>) {
    ok = it->is_number_integer();
  } else {
    ok = it->is_number();
  }
  if (!ok) return fail(fmt::format("remoteDisk: {} has the wrong type", key));
  out = it->get<T>();
  return {};
}

}  // namespace

Result<RemoteDiskStatus> remoteDiskStatusFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail("remoteDisk: not an object");
  RemoteDiskStatus s;
  Status ok;
  // Once one read fails, later reads are skipped, so the error names the first bad key in field
  // order.
  auto read = [&](const char* key, auto& field) {
    if (ok) ok = readField(j, key, field);
  };
  read("path", s.Path);
  read("mountPoint", s.MountPoint);
  read("freeBytes", s.FreeBytes);
  read("totalBytes", s.TotalBytes);
  read("usedBytes", s.UsedBytes);
  read("freePercent", s.FreePercent);
  read("status", s.Status);
  read("warnBytes", s.WarnBytes);
  read("criticalBytes", s.CriticalBytes);
  read("bytesPerMeasurement", s.BytesPerMeasurement);
  read("cycleSec", s.CycleSec);
  read("bytesPerSec", s.BytesPerSec);
  double timeToFull = 0;
  // The optional field is set only when the key is present and not null. On a type error it is
  // still set to 0, but ok fails and the whole result is discarded.
  if (ok && j.contains("timeToFullSec") && !j["timeToFullSec"].is_null()) {
    ok = readField(j, "timeToFullSec", timeToFull);
    s.TimeToFullSec = timeToFull;
  }
  read("checkedAt", s.CheckedAt);
  read("source", s.Source);
  read("error", s.Error);
  if (!ok) return fail(ok.error());
  return s;
}

Result<RemoteFreeSpaceThresholds> normalizeRemoteFreeSpaceThresholds(std::int64_t warnBytes,
                                                                     std::int64_t criticalBytes) {
  // Negative values are rejected before the defaults apply, so 0 is the only way to ask for a
  // default.
  if (warnBytes < 0) {
    return fail(fmt::format("remoteFreeSpaceWarnBytes must be 0 or greater (got {})", warnBytes));
  }
  if (criticalBytes < 0) {
    return fail(
        fmt::format("remoteFreeSpaceCriticalBytes must be 0 or greater (got {})", criticalBytes));
  }
  if (warnBytes == 0) warnBytes = kDefaultRemoteFreeSpaceWarnBytes;
  if (criticalBytes == 0) criticalBytes = kDefaultRemoteFreeSpaceCriticalBytes;
  // Equal values pass; warn 5 with critical 10 fails. The check runs after the defaults are filled
  // in, so one explicit value is compared with the other's default.
  if (warnBytes < criticalBytes) {
    return fail(
        fmt::format("remoteFreeSpaceWarnBytes ({}) must be >= remoteFreeSpaceCriticalBytes ({})",
                    warnBytes, criticalBytes));
  }
  return RemoteFreeSpaceThresholds{warnBytes, criticalBytes};
}

// Gives an empty estimate when no rate can be derived. For example, 1,000,000 bytes per
// measurement every 10 s is 100,000 B/s, and 50,000,000 free bytes give 500 s. No free space gives
// 0 s with the rate.
TimeToFullEstimate estimateTimeToFullSec(std::int64_t freeBytes, std::int64_t bytesPerMeasurement,
                                         double secondsPerMeasurement) {
  if (bytesPerMeasurement <= 0 || !std::isfinite(secondsPerMeasurement) ||
      secondsPerMeasurement <= 0) {
    return {};
  }
  double bytesPerSec = static_cast<double>(bytesPerMeasurement) / secondsPerMeasurement;
  // The rate can overflow to infinity when secondsPerMeasurement is tiny, e.g. 1e-320.
  if (!std::isfinite(bytesPerSec) || bytesPerSec <= 0) return {};
  if (freeBytes <= 0) return {0.0, bytesPerSec};
  double t = static_cast<double>(freeBytes) / bytesPerSec;
  // The rate is still returned when only the time comes out infinite.
  if (!std::isfinite(t)) return {std::nullopt, bytesPerSec};
  return {t, bytesPerSec};
}

std::string formatDiskDuration(double seconds) {
  // Examples: 0.4 rounds to 0 and shows "1秒" because it is positive. 59.6 rounds to 60, giving "約
  // 1分". 3725 gives "約 1時間 2分", dropping the seconds. 90061 gives "約 1日 1時間".
  if (!std::isfinite(seconds) || seconds <= 0) return "0秒";
  // Durations beyond any int64 are shown as the largest one rather than wrapping around.
  double rounded = std::round(seconds);
  // 9.2e18 is just below the int64 maximum (about 9.22e18), so every value cast here fits.
  std::int64_t s = rounded >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                     : static_cast<std::int64_t>(rounded);
  if (s == 0) return "1秒";
  if (s < 60) return fmt::format("{}秒", s);
  if (s < 3600) {
    if (s % 60 == 0) return fmt::format("約 {}分", s / 60);
    return fmt::format("約 {}分 {}秒", s / 60, s % 60);
  }
  if (s < 86400) return fmt::format("約 {}時間 {}分", s / 3600, (s % 3600) / 60);
  return fmt::format("約 {}日 {}時間", s / 86400, (s % 86400) / 3600);
}

}  // namespace qv
