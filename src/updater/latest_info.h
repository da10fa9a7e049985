#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "updater/http_get.h"

namespace qv::updater {

// The release index the update server publishes as latest.json.
struct LatestInfo {
  std::string Version;                           // with or without a leading "v"
  std::string ReleasedAt;                        // passed through as the server writes it
  std::map<std::string, std::string> Packages;   // package key -> archive file name
  std::map<std::string, std::string> Checksums;  // archive name or package key -> SHA-256 hex
};

// Decodes the text of latest.json; unknown keys are ignored.
Result<LatestInfo> parseLatestInfo(std::string_view text);

// GET <base>/latest.json. Without a client, one with the update-check limit is used.
Result<LatestInfo> FetchLatestInfo(const std::string& baseURL, const HttpClient* client = nullptr);

}  // namespace qv::updater
