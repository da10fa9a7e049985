#pragma once

#include "http/request.h"
#include "http/response.h"

namespace qv::auth {

// Request bodies of the login and setup endpoints are at most this long.
inline constexpr std::size_t kMaxAuthBodyBytes = 4096;

// POST /api/login {"password", "remember"}: throttled per client address, audited.
void loginAPIHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/setup {"password", "confirm"}: sets the first password, from this machine only,
// and logs the browser in.
void setupAPIHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/logout: forgets the cookie's session; never fails.
void logoutAPIHandler(http::Request& req, http::ResponseWriter& w);

// The checks that keep other machines and other sites away from the setup endpoint. Answers
// the refusal itself and returns false.
bool setupRequestAllowed(http::ResponseWriter& w, const http::Request& req);

}  // namespace qv::auth
