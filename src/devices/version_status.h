#pragma once

#include <string>
#include <string_view>

// How the observe program on a board compares with this Web UI's version.
namespace qv::devices {

// "unknown", "legacy", "missing", or the version with a "v" in front when it starts with a digit
// ("observe 0.19.4" and "0.19.4" both give "v0.19.4").
std::string normalizeObserveVersion(std::string_view v);

// This Web UI's own version (the VERSION file, else the build's), normalised; "unknown" when
// empty.
std::string currentObserveCompareVersion();

// "current", "outdated", "newer", "missing" or "unknown".
std::string observeVersionStatus(std::string_view deviceVersion, std::string_view webuiVersion);

}  // namespace qv::devices
