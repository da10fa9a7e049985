#pragma once

#include "http/request.h"
#include "http/response.h"

namespace qv::devices {

// /api/devices/reboot: sends "reboot" to one board. A dropped session is expected (the board goes
// down under it) and only logged.
void rebootHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::devices
