#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace qv::auth {

// A listen address that only this machine can reach: "localhost" or a loopback IP address
// (surrounding blanks and brackets ignored). Other host names count as reachable from outside.
bool isLoopbackBind(std::string_view bind);

// A Host header value (host, optionally with a port) that names this machine.
bool isLoopbackHost(std::string_view hostHeader);

// The client's address as the connection reports it (no port, no brackets). Forwarding
// headers are never consulted: anybody can send them.
std::string clientIP(const http::Request& req);

// The client connects from this machine.
bool requestIsLoopback(const http::Request& req);

}  // namespace qv::auth
