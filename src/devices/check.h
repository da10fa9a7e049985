#pragma once

#include "http/request.h"
#include "http/response.h"

namespace qv::devices {

// /api/devices/check: probes one board on demand and answers its status, TX status and version
// verdict (always 200 once the request is valid; an unreachable board is "offline").
void checkDeviceHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::devices
