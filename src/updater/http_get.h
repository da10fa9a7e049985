#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::updater {

// The HTTP client of the updater. The limit covers the whole exchange, reading of the body
// included; zero means no limit.
struct HttpClient {
  std::chrono::milliseconds timeout{0};
};

// Where a GET failed: before a 200 reply arrived (connection, redirects, headers), or while its
// body was being read or handed on.
enum class GetFailure { none, request, body };

struct GetReply {
  long status = 0;
  GetFailure failure = GetFailure::none;
  Error error{""};
};

// Receives the body of a 200 reply piece by piece; an error ends the transfer.
using BodySink = std::function<Status(std::string_view piece)>;

// A GET over http or https that follows redirects. Only a 200 reply's body reaches the sink;
// for any other status the body is dropped and `status` tells the caller.
GetReply httpGet(const HttpClient& client, const std::string& url, const BodySink& sink);

}  // namespace qv::updater
