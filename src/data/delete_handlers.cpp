/*
 * Handles the two delete endpoints. deleteDataHandler takes session names from a query parameter
 * or a JSON batch body and checks each against the data directory with validatePathSafe. It
 * removes each with removeAllNoFollow and replies 200 with the deleted names, the errors and a
 * success flag. deleteAllDataHandler removes every entry of the data directory except the
 * bitstreams directory, logs failures and answers with fixed plain text.
 */
#include "data/delete_handlers.h"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "data/batch_request.h"
#include "data/data_listing.h"
#include "data/path_safety.h"
#include "data/remove_tree.h"
#include "http/reply.h"

namespace qv::data {
namespace {

// Empty lists serialise as JSON null rather than [], so a reply with nothing deleted carries
// "deleted": null.
nlohmann::json listOrNull(const std::vector<std::string>& items) {
  return items.empty() ? nlohmann::json(nullptr) : nlohmann::json(items);
}

}  // namespace

void deleteDataHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  std::vector<std::string> sessions;
  // A non-empty query parameter wins. The body, limited to kMaxBatchBody, is read only when that
  // parameter is absent.
  if (std::string one = req.query("session"); !one.empty()) {
    sessions.push_back(std::move(one));
  } else if (auto body = http::readBody(req, kMaxBatchBody)) {
    // A body that does not decode names nothing.
    if (auto names = parseBatchRequest(*body)) sessions = std::move(*names);
  }
  if (sessions.empty()) {
    http::writeError(w, 400, "No sessions specified");
    return;
  }

  const std::string dataDir = getDataDir();
  std::vector<std::string> deleted, errors;
  for (const std::string& raw : sessions) {
    // Names are trimmed, and blank entries are skipped without being reported.
    std::string session(trimSpace(raw));
    if (session.empty()) continue;
    // Each name is judged on its own: a rejected or failing one adds "name: message" to errors,
    // and the others still go ahead.
    auto dir = validatePathSafe(dataDir, session, "");
    if (!dir) {
      errors.push_back(fmt::format("{}: {}", session, dir.error().message()));
      continue;
    }
    if (auto removed = removeAllNoFollow(*dir); !removed) {
      errors.push_back(fmt::format("{}: {}", session, removed.error().message()));
      continue;
    }
    deleted.push_back(session);
  }
  nlohmann::json reply;
  reply["deleted"] = listOrNull(deleted);
  reply["errors"] = listOrNull(errors);
  // The status stays 200 on partial failure; success only says whether no error occurred.
  reply["success"] = errors.empty();
  http::writeJSON(w, 200, reply);
}

void deleteAllDataHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  const std::string dataDir = getDataDir();
  DIR* d = ::opendir(dataDir.c_str());
  if (d == nullptr) {
    // With no data directory there is nothing to delete, so the reply is 200 with an empty body.
    if (errno == ENOENT) {
      w.writeHeader(200);
      return;
    }
    http::writeError(w, 500, errnoError("open " + dataDir, errno).message());
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Names are collected and the directory closed before anything is removed, so deletion never
  // runs during the readdir iteration.
  for (const std::string& name : names) {
    std::string path = dataDir + "/" + name;
    // isBitstreamsDirectory resolves the path, so a link to the bitstreams directory is skipped as
    // well.
    if (isBitstreamsDirectory(path)) continue;
    if (auto removed = removeAllNoFollow(path); !removed) {
      logLine(fmt::format("Failed to delete {}: {}", path, removed.error().message()));
    }
  }
  // Failures above were only logged; the reply is the same either way.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write("All data deleted");
}

}  // namespace qv::data
