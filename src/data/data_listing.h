#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time_format.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::data {

struct DataFile {
  std::string Name;
  std::string Type;  // "bin", "csv", "png" or "other"
  std::int64_t SizeBytes = 0;
  std::string ModTime;
  std::string URL;
  std::string DownloadURL;
};

struct DataSession {
  std::string Name;
  std::string Date;  // 2006-01-02
  std::string Time;  // 15:04:05
  std::string Artifact;
  std::int64_t TotalSizeBytes = 0;
  std::vector<DataFile> Files;
};

// Date and time of a session: from a name of the form 20060102-150405 when it is a valid
// date and time, else from the directory's modification time (local time).
std::pair<std::string, std::string> parseSessionDateTime(std::string_view name, SystemTime dirTime);

// The second "_"-separated field of a file name; empty with fewer than two fields.
std::string extractArtifact(std::string_view fileName);

// True when the path is the bitstreams directory: by default it lives inside the data directory,
// and it must neither be listed as a session nor go with "delete all data".
bool isBitstreamsDirectory(const std::string& path);

// The sessions below dataDir, newest first. A missing data directory is an error of kind
// kNotFound.
Result<std::vector<DataSession>> listDataSessions(const std::string& dataDir);

nlohmann::ordered_json toJSON(const DataFile& file);
nlohmann::ordered_json toJSON(const DataSession& session);

// GET /api/data
void dataHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::data
