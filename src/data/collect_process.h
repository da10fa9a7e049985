#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "http/event_stream.h"

namespace qv::data {

// Every non-directory entry below root (any depth) whose extension is ".bin" in any case,
// sorted by byte order of the paths. Symbolic links below root are listed, not followed into. The
// first error of the walk (an unreadable directory too) ends it.
Result<std::vector<std::string>> findBinFiles(const std::string& root);

// Whether a companion file counts as present: it exists, is not a directory and is not empty.
bool fileHasContent(const std::string& path);

// The companion of a sample file with the given extension (".csv", ".png").
std::string companionPath(const std::string& binPath, std::string_view extension);

// Gives every sample file below dataDir its missing CSV and PNG companions, reporting each
// step as an event line.
void processCollectedData(http::EventWriter& events, const std::string& dataDir);

}  // namespace qv::data
