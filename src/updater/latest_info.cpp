/*
 * Downloads and decodes the update server's latest.json index. FetchLatestInfo streams the body
 * through httpGet into a string capped at kMaxIndexBytes, gives each kind of GetReply failure its
 * own message, and passes the text to parseLatestInfo. parseLatestInfo reads the four known keys
 * with readText and readTable. A missing or null key leaves its field empty, while a key of the
 * wrong type fails the whole parse.
 */
#include "updater/latest_info.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/go_format.h"
#include "core/timings.h"

namespace qv::updater {
namespace {

// The index is a few hundred bytes; a body far beyond that is not an index.
constexpr std::size_t kMaxIndexBytes = 1 << 20;

using nlohmann::json;

// Returns success without touching out when the key is absent or null, so the field keeps its
// default.
Status readText(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(quote(key) + " must be a text");
  out = it->get<std::string>();
  return {};
}

Status readTable(const json& doc, const char* key, std::map<std::string, std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_object()) return fail(quote(key) + " must be an object of texts");
  for (auto& [name, value] : it->items()) {
    // A null member is kept as an empty text rather than rejected.
    if (value.is_null()) {
      out[name] = "";
      continue;
    }
    if (!value.is_string()) {
      return fail(quote(key) + " must be an object of texts (" + quote(name) + " is not)");
    }
    out[name] = value.get<std::string>();
  }
  return {};
}

}  // namespace

Result<LatestInfo> parseLatestInfo(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("latest.json must hold a JSON object");
  LatestInfo info;
  // All four readers run while the initializer list is built, before any status is checked, so the
  // first failure in list order (version, released_at, packages, checksums) is the one reported.
  for (auto status :
       {readText(doc, "version", info.Version), readText(doc, "released_at", info.ReleasedAt),
        readTable(doc, "packages", info.Packages), readTable(doc, "checksums", info.Checksums)}) {
    if (!status) return fail(status.error());
  }
  return info;
}

Result<LatestInfo> FetchLatestInfo(const std::string& baseURL, const HttpClient* client) {
  HttpClient fallback{timings().updateCheckTimeout};
  const HttpClient& http = client != nullptr ? *client : fallback;
  std::string base = baseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();

  std::string body;
  GetReply reply = httpGet(http, base + "/latest.json", [&](std::string_view piece) -> Status {
    // The check comes before appending, so a body of exactly kMaxIndexBytes (1 MiB) is accepted
    // and one more byte fails; the sink error ends the transfer as a body failure.
    if (body.size() + piece.size() > kMaxIndexBytes) {
      return fail(fmt::format("response larger than {} bytes", kMaxIndexBytes));
    }
    body.append(piece);
    return {};
  });
  if (reply.failure == GetFailure::request) {
    return fail(Error::wrap("failed to fetch latest.json", reply.error));
  }
  // A non-200 status with no failure means httpGet dropped the body; a 404 yields "failed to fetch
  // latest.json: HTTP 404".
  if (reply.failure == GetFailure::none && reply.status != 200) {
    return fail(fmt::format("failed to fetch latest.json: HTTP {}", reply.status));
  }
  if (reply.failure == GetFailure::body) {
    return fail(Error::wrap("failed to decode latest.json", reply.error));
  }
  auto info = parseLatestInfo(body);
  if (!info) return fail(Error::wrap("failed to decode latest.json", info.error()));
  return info;
}

}  // namespace qv::updater
