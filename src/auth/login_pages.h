#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace qv::auth {

// The two small pages served before the app: self-contained (no external resources).
std::string_view loginPageHTML();
// The setup page with its {{BIND}} and {{PORT}} placeholders filled (HTML-escaped).
std::string setupPageHTML(std::string_view bind, std::string_view port);

// /login: to /setup while no password exists, to / with a live session, else the page.
void loginPageHandler(http::Request& req, http::ResponseWriter& w);
// /setup: only while no password exists, and only for a browser on this machine.
void setupPageHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::auth
