#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "http/request.h"
#include "http/response.h"
#include "updater/http_get.h"

namespace qv::updater {

using ApplyUpdateFunc = std::function<Status(
    const std::string& baseURL, const std::string& installDir, const HttpClient* client)>;
using RestartServiceFunc = std::function<void(const std::function<void()>& fallback)>;

// The update and restart steps the apply endpoint runs; tests replace them to exercise the
// endpoint without touching an installation. An empty function restores the default.
void setApplyUpdateFunc(ApplyUpdateFunc func);
void setRestartServiceFunc(RestartServiceFunc func);

// True from the moment an update is accepted until its background task has ended.
bool updateRunning();

// GET /api/update/check: own version against the update server's latest.json; always 200.
void updateCheckHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/update/apply: starts one update in the background; 409 while one runs.
void updateApplyHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::updater
