#pragma once

#include <string>

#include "core/error.h"

namespace qv::updater {

// Unpack a gzip-compressed tar archive or a zip archive into a staging directory. Entries are
// written in archive order; the first error ends the extraction (what was written stays). No
// entry can write outside the destination (see StagingArea).
Status ExtractTarGz(const std::string& archivePath, const std::string& destDir);
Status ExtractZip(const std::string& archivePath, const std::string& destDir);

}  // namespace qv::updater
