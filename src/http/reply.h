#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace qv::http {

// Plain-text reply: the status, text/plain with nosniff, the message and a line feed.
void writeError(ResponseWriter& w, int status, std::string_view message);
// 405 "Method Not Allowed".
void methodNotAllowed(ResponseWriter& w);
// Compact JSON and a line feed, Content-Type application/json.
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// A redirect with Location and the short HTML note that browsers show.
void redirect(const Request& req, ResponseWriter& w, std::string_view location, int status);
// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

}  // namespace qv::http
