/*
 * Serves the HTTP endpoints for application settings, device configurations and the version
 * string. A settings POST decodes the optional fields and, when a new password is given, checks
 * the current one and installs the new hash. It then updates the URLs and saves the configuration.
 * If the save fails, the old hash is restored; if it succeeds after a password change, every
 * session is replaced by one for the caller. Device configurations are checked for depth and
 * shape, rewritten with formatting and saved atomically. The version reply appends the git commit
 * when git can report one.
 */
#include "app/settings_api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/access_gate.h"
#include "auth/password_store.h"
#include "auth/sessions.h"
#include "bitstream/base_url.h"
#include "core/app_config.h"
#include "core/atomic_file.h"
#include "core/fs_util.h"
#include "core/paths.h"
#include "http/reply.h"
#include "remote/process.h"

namespace qv::app {
namespace {

// Body-size limits passed to readBody for the two POST endpoints.
constexpr std::size_t kMaxSettingsBodyBytes = 64 * 1024;
constexpr std::size_t kMaxDeviceConfigBytes = 1024 * 1024;
// Deeper documents are refused before they are parsed; writing them back out recurses.
constexpr int kMaxDeviceConfigDepth = 64;
// A bare file name, resolved through getConfigFilePath on each request.
constexpr const char* kDeviceConfigFile = "observe_tui_config.json";
// The password field of the settings form as the browser shows it: "leave it alone".
constexpr std::string_view kPasswordPlaceholder = "********";

// Each field is set only when its key held a string.
struct SettingsChange {
  std::optional<std::string> authPassword;
  std::optional<std::string> currentPassword;
  std::optional<std::string> bitstreamURL;
  std::optional<std::string> docsURL;
};

// Present keys with a text value are applied; null counts as absent, other types are errors.
std::optional<SettingsChange> decodeSettingsChange(const std::string& body) {
  // Parsed without exceptions; invalid JSON becomes discarded and then a 400. A body of "null"
  // yields an empty change, which still saves the configuration and answers ok.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  SettingsChange change;
  if (doc.is_null()) return change;
  if (!doc.is_object()) return std::nullopt;
  for (auto [key, field] :
       {std::pair{"authPassword", &change.authPassword},
        std::pair{"currentPassword", &change.currentPassword},
        std::pair{"bitstreamURL", &change.bitstreamURL}, std::pair{"docsURL", &change.docsURL}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    // A key with a non-string value, such as {"docsURL": 5}, rejects the whole request before
    // anything is applied.
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return change;
}

void getSettings(http::ResponseWriter& w) {
  AppSettings s = appSettings();
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // Empty or zero values are left out of the reply; authEnabled appears only when it is true.
  if (!s.bindAddress.empty()) reply["bind"] = s.bindAddress;
  if (s.sessionDays != 0) reply["sessionDays"] = s.sessionDays;
  if (auth::authConfigured()) reply["authEnabled"] = true;
  if (auto url = bitstream::getBitstreamBaseURL(); !url.empty()) reply["bitstreamURL"] = url;
  if (auto url = getDocsURL(); !url.empty()) reply["docsURL"] = url;
  http::writeJSON(w, 200, reply);
}

void postSettings(http::Request& req, http::ResponseWriter& w) {
  auto body = http::readBody(req, kMaxSettingsBodyBytes);
  if (!body) {
    http::writeError(w, 400, "Failed to read request body");
    return;
  }
  auto change = decodeSettingsChange(*body);
  if (!change) {
    http::writeError(w, 400, "Invalid JSON payload");
    return;
  }

  // Kept so the in-memory hash can be restored if saving fails below.
  std::string previousHash = auth::currentAuthHash();
  bool passwordChanged = false;
  if (change->authPassword && *change->authPassword != kPasswordPlaceholder) {
    // When no password is set yet, a first password needs no current password.
    if (auth::authConfigured() &&
        (!change->currentPassword || !auth::verifyPassword(*change->currentPassword))) {
      http::writeJSON(w, 401, nlohmann::json{{"error", "現在のパスワードが正しくありません"}});
      return;
    }
    if (auto valid = auth::validatePassword(*change->authPassword); !valid) {
      http::writeError(w, 400, valid.error().message());
      return;
    }
    auto hash = auth::hashPassword(*change->authPassword);
    if (!hash) {
      http::writeError(w, 500, "Failed to hash password");
      return;
    }
    // The new hash takes effect in memory before the save; the failure path below restores
    // previousHash.
    auth::setAuthHash(*hash);
    passwordChanged = true;
  }

  if (change->bitstreamURL || change->docsURL) {
    updateAppSettings([&](AppSettings& s) {
      if (change->bitstreamURL) s.bitstreamBaseURL = *change->bitstreamURL;
      if (change->docsURL) {
        s.docsURL = *change->docsURL;
        if (!s.docsURL.empty() && !s.docsURL.ends_with('/')) s.docsURL.push_back('/');
      }
    });
  }

  // Runs on every valid POST, even one that changed nothing.
  if (auto saved = saveAppConfig(); !saved) {
    if (passwordChanged) auth::setAuthHash(previousHash);
    http::writeError(w, 500, "Failed to save settings");
    return;
  }

  if (passwordChanged) {
    // Every other browser is logged out; the one that made the change stays in.
    auth::clearAllSessions();
    auth::Duration lifetime = auth::rememberedSessionLifetime();
    if (auto token = auth::newSession(lifetime)) auth::setAuthCookie(w, req, *token, lifetime);
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(R"({"status": "ok"})");
}

// Nesting depth of a JSON text, counting brackets outside strings.
int jsonDepth(std::string_view text) {
  // Tracks depth only outside strings. A backslash skips the next character, so an escaped quote
  // does not end a string. For example, [{"a":"["}] gives 2. The text is not validated here; parse
  // does that.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The device configurations as an array of objects, or why the text is not one.
Result<nlohmann::json> decodeDeviceConfigs(const std::string& text) {
  // Checked before parsing, so 65 nested brackets are refused before the recursive parser or the
  // later dump sees them.
  if (jsonDepth(text) > kMaxDeviceConfigDepth) {
    return fail(fmt::format("nesting deeper than {} levels", kMaxDeviceConfigDepth));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(e.what());
  }
  if (!doc.is_array()) {
    return fail(fmt::format("cannot use {} value as the list of configurations", doc.type_name()));
  }
  // Each element must be an object; for example, [1] fails with "cannot use number value as
  // configuration 0".
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_object()) {
      return fail(fmt::format("cannot use {} value as configuration {}", doc[i].type_name(), i));
    }
  }
  return doc;
}

void getDeviceConfigs(http::ResponseWriter& w) {
  auto text = readFile(getConfigFilePath(kDeviceConfigFile));
  // A missing file is not an error; it and an empty file both produce "[]".
  if (!text && !text.error().is(kNotFound)) {
    http::writeError(w, 500, text.error().message());
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // The stored text is sent as it is, without parsing.
  w.write(text && !text->empty() ? *text : std::string("[]"));
}

void postDeviceConfigs(http::Request& req, http::ResponseWriter& w) {
  auto body = http::readBody(req, kMaxDeviceConfigBytes);
  if (!body) {
    http::writeError(w, 400, body.error().message());
    return;
  }
  auto configs = decodeDeviceConfigs(*body);
  if (!configs) {
    http::writeError(w, 400,
                     fmt::format("Invalid JSON: expected an array of device configurations ({})",
                                 configs.error().message()));
    return;
  }
  // Re-serialized with two-space indentation. Invalid UTF-8 is replaced instead of throwing, then
  // the text is written atomically with mode 0644.
  std::string text = configs->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = writeFileAtomic(getConfigFilePath(kDeviceConfigFile), text, 0644); !written) {
    http::writeError(w, 500, written.error().message());
    return;
  }
  // Success carries no body.
  w.writeHeader(200);
}

}  // namespace

void appSettingsHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method == "GET") {
    getSettings(w);
  } else if (req.method == "POST") {
    postSettings(req, w);
  } else {
    http::writeError(w, 405, "Method not allowed");
  }
}

void configHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method == "GET") {
    getDeviceConfigs(w);
  } else if (req.method == "POST") {
    postDeviceConfigs(req, w);
  } else {
    http::methodNotAllowed(w);
  }
}

void versionHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    http::methodNotAllowed(w);
    return;
  }
  std::string version = readVersionFile();
  // An empty version file is reported as "Unknown".
  if (version.empty()) version = "Unknown";
  // The commit of a source checkout the program runs from; anywhere else git just fails.
  remote::CapturedOutput git =
      remote::captureOutput(remote::makeCommand("git", {"rev-parse", "--short", "HEAD"}));
  std::string commit = git.out;
  // Trims git's trailing newline; a version of "1.2.0" with commit abc1234 becomes "1.2.0
  // (abc1234)".
  if (commit.ends_with('\n')) commit.pop_back();
  if (git.status && !commit.empty()) version = fmt::format("{} ({})", version, commit);
  http::writeJSON(w, 200, nlohmann::json{{"version", version}});
}

}  // namespace qv::app
