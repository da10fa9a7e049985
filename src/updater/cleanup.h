#pragma once

#include <string>

#include "core/error.h"

namespace qv::updater {

// Removes what an interrupted update left in the install directory: every entry whose name
// ends in ".old" or ".new", directories with their content. An empty directory means the
// detected install directory. Only detection and listing errors are returned.
Status CleanupOldFiles(const std::string& installDir);

}  // namespace qv::updater
