#pragma once

#include <string>

#include "core/error.h"
#include "updater/http_get.h"

namespace qv::updater {

// Downloads an archive into a new temporary file "quelvane-update-*" and checks its SHA-256
// against the published value (surrounding white space and letter case ignored). An empty
// expected checksum is refused before anything is requested. On any failure no file is left
// behind. Without a client, one with the update-download limit is used.
Result<std::string> DownloadAndVerifyPackage(const std::string& url,
                                             const std::string& expectedChecksum,
                                             const HttpClient* client = nullptr);

}  // namespace qv::updater
