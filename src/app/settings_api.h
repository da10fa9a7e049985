#pragma once

#include "http/request.h"
#include "http/response.h"

namespace qv::app {

// /api/settings: GET shows the settings the operator may edit (never the password hash);
// POST changes the password (with the current one), the bitstream and docs addresses.
void appSettingsHandler(http::Request& req, http::ResponseWriter& w);
// /api/config: the front end's device configurations, an opaque JSON array of objects kept in
// observe_tui_config.json.
void configHandler(http::Request& req, http::ResponseWriter& w);
// /api/version: {"version": "..."}.
void versionHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::app
