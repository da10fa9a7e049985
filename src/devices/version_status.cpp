/*
 * Brings observe version texts into one form and ranks a board's version against this Web UI's
 * own.
 */
#include "devices/version_status.h"

#include <strings.h>

#include "core/paths.h"
#include "core/text.h"
#include "devices/version_compare.h"

namespace qv::devices {

std::string normalizeObserveVersion(std::string_view v) {
  v = trimSpace(v);
  // Drops the 8-character "observe " prefix that --version output starts with.
  if (v.starts_with("observe ")) v = trimSpace(v.substr(8));
  if (v.empty()) return "unknown";
  if (v == "legacy" || v == "missing" || v == "unknown") return std::string(v);
  if (v.front() >= '0' && v.front() <= '9') return "v" + std::string(v);
  return std::string(v);
}

std::string currentObserveCompareVersion() {
  std::string own = readVersionFile();
  std::string_view trimmed = trimSpace(own);
  if (trimmed.empty()) return "unknown";
  return normalizeObserveVersion(trimmed);
}

std::string observeVersionStatus(std::string_view deviceVersion, std::string_view webuiVersion) {
  std::string d = normalizeObserveVersion(deviceVersion);
  // A board whose observe prints no version is outdated without looking at the Web UI's version.
  if (d == "legacy") return "outdated";
  if (d == "missing") return "missing";
  if (d == "unknown") return "unknown";
  std::string w(trimSpace(webuiVersion));
  // strcasecmp makes "Unknown" or "UNKNOWN" count as unknown too.
  if (w.empty() || ::strcasecmp(w.c_str(), "unknown") == 0) return "unknown";
  // Example: device "v0.19.4" against "0.20" compares 19 with 20 and gives "outdated".
  int order = compareVersions(d, w);
  if (order == 0) return "current";
  return order < 0 ? "outdated" : "newer";
}

}  // namespace qv::devices
