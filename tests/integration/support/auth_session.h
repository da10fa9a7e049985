#pragma once

#include <string>

#include "http_client.h"
#include "server_process.h"

namespace qv::testing {

// The password a test server is started with (ServerProcess::Options::env["AUTH_PASSWORD"]).
inline constexpr const char* kTestPassword = "integration-test-password";

// Options of a server whose password is kTestPassword.
ServerProcess::Options withTestPassword(ServerProcess::Options options = {});

// The value of a cookie that the response sets ("" when it sets none of that name).
std::string setCookieValue(const HttpResponse& res, const std::string& name = "auth_token");
// The attributes of that cookie as sent ("auth_token=...; Path=/; ...").
std::string setCookieLine(const HttpResponse& res, const std::string& name = "auth_token");

// Logs in through POST /api/login; the header line "Cookie: auth_token=..." for later
// requests, or "" when the login failed.
std::string loginCookie(const ServerProcess& server, const std::string& password = kTestPassword,
                        bool remember = false);

}  // namespace qv::testing
