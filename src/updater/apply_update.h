#pragma once

#include <string>

#include "core/error.h"
#include "updater/http_get.h"

namespace qv::updater {

// The whole update: read latest.json, pick this build's archive, download and verify it, unpack
// it into a staging directory and swap it into the install directory (empty: the detected
// one). The downloaded file and the staging directory are removed on every way out. Without a
// client, one with the update-download limit serves each request.
Status ApplyUpdate(const std::string& baseURL, const std::string& installDir,
                   const HttpClient* client = nullptr);

}  // namespace qv::updater
