#pragma once

#include <string_view>

#include "auth/sessions.h"
#include "http/handler.h"

namespace qv::auth {

// Paths that work without a session: the login and setup pages, their endpoints, logout and
// the icon. Compared exactly, as sent: an unclean form is no public path.
bool isPublicPath(std::string_view path);
// Paths answered with JSON rather than redirects.
bool isAPIPath(std::string_view path);

// The access gate: public paths pass; while no password exists everything else is refused
// towards the setup page; otherwise a live session cookie is required (and renewed when due).
// Handlers behind it may rely on the request carrying a valid session.
http::Handler authMiddleware(http::Handler next);

// 401 JSON for API paths, else a redirect to /login.
void writeUnauthorized(http::ResponseWriter& w, const http::Request& req);
// 403 JSON for API paths, else a redirect to /setup.
void writeSetupRequired(http::ResponseWriter& w, const http::Request& req);

// How long a remembered login lasts: sessionDays (below 1 counts as 30, at most 365) days.
Duration rememberedSessionLifetime();
inline constexpr std::chrono::hours kShortSessionLifetime{24};

}  // namespace qv::auth
