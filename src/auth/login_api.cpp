/*
 * Implements the login, first-setup and logout endpoints. Login decodes a small JSON body and asks
 * the per-address throttle for permission before the password is verified. It then either starts a
 * session and sets its cookie or records the failure, and each outcome goes to the audit log.
 * Setup runs under one mutex, refuses requests from other machines, stores the first password hash
 * in the saved configuration and logs the browser in. Logout drops the cookie's session and clears
 * the cookie.
 */
#include "auth/login_api.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "auth/access_gate.h"
#include "auth/audit_log.h"
#include "auth/login_throttle.h"
#include "auth/loopback.h"
#include "auth/password_store.h"
#include "auth/sessions.h"
#include "core/app_config.h"
#include "core/text.h"
#include "http/headers.h"
#include "http/reply.h"
#include "http/router.h"

namespace qv::auth {
namespace {

// Serialises initial setups, so that of two racing requests only the first sets the password.
std::mutex setupMu;

void writeOK(http::ResponseWriter& w) { http::writeJSON(w, 200, nlohmann::json{{"status", "ok"}}); }

// The body as a JSON object (null counts as an empty one); nothing when it is too long, not
// JSON, or another kind of value.
std::optional<nlohmann::json> readJSONObject(http::Request& req) {
  // A body that readBody cannot return within kMaxAuthBodyBytes ends the decoding, and the
  // handlers answer 400.
  auto body = http::readBody(req, kMaxAuthBodyBytes);
  if (!body) return std::nullopt;
  // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// A text field: absent and null read as empty; another type is a decoding error.
bool readText(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  // out is left untouched, so the caller's default (empty text, or false for readFlag) stands for
  // a missing field.
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readFlag(const nlohmann::json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

long long secondsRoundedUp(Duration d) {
  if (d <= Duration::zero()) return 0;
  // Rounds up so a client is never told to retry too early: a block with 90.2 seconds left gives
  // 91.
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

std::string rfc3339UTC(TimePoint t) {
  // Fractions of a second are dropped, so the audit field has whole seconds and ends in "Z".
  std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

// The host (with port) of an absolute URL such as "http://localhost:3334"; nothing when the
// text is no URL at all.
std::optional<std::string_view> urlHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  }
  std::size_t colon = url.find(':');
  // A text without a scheme before ":" or without "//" after it yields an empty host rather than
  // nothing; only control characters or blanks give nothing.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(url[0])) return "";
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

}  // namespace

void loginAPIHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  if (!authConfigured()) {
    writeSetupRequired(w, req);
    return;
  }
  auto body = readJSONObject(req);
  std::string password;
  bool remember = false;
  // A wrong type for either field is a 400; a missing password reads as empty text and goes on to
  // verification.
  if (!body || !readText(*body, "password", password) || !readFlag(*body, "remember", remember)) {
    http::writeError(w, 400, "Bad Request");
    return;
  }

  std::string key = clientIP(req);
  // The throttle is consulted before the password is verified, so a blocked address gets 429
  // without its guess being checked.
  LoginPermission permission = loginAllowed(key);
  if (!permission.allowed) {
    long long retry = secondsRoundedUp(permission.remaining);
    std::string retryText = std::to_string(retry);
    auditEvent("login_rate_limited", {"ip", key, "retry_after_seconds", retryText});
    if (retry > 0) w.header().set("Retry-After", retryText);
    http::writeJSON(
        w, 429, nlohmann::json{{"error", "Too many login attempts. Please wait a few minutes."}});
    return;
  }

  if (verifyPassword(password)) {
    resetLoginFailures(key);
    // Without remember the session lasts kShortSessionLifetime, 24 hours.
    Duration lifetime = remember ? rememberedSessionLifetime() : Duration(kShortSessionLifetime);
    auto token = newSession(lifetime);
    if (!token) {
      http::writeError(w, 500, "Internal Server Error");
      return;
    }
    auditEvent("login_success", {"ip", key, "session", sessionAuditID(*token), "remember",
                                 remember ? "true" : "false"});
    setAuthCookie(w, req, *token, lifetime);
    writeOK(w);
    return;
  }

  LoginFailure failure = recordLoginFailure(key);
  std::string failures = std::to_string(failure.failures);
  // Example: after the 7th failure in a window, remaining is 3; from the 10th on it stays at 0.
  std::string remaining = std::to_string(std::max(0, kFailuresBeforeBlock - failure.failures));
  if (failure.blocked) {
    auditEvent("login_failure",
               {"ip", key, "failures", failures, "remaining", remaining, "strikes",
                std::to_string(failure.strikes), "blocked_until", rfc3339UTC(failure.blockedUntil),
                "block_seconds",
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(failure.remaining).count())});
  } else {
    auditEvent("login_failure", {"ip", key, "failures", failures, "remaining", remaining});
  }
  http::writeJSON(w, 401, nlohmann::json{{"error", "Invalid password"}});
}

bool setupRequestAllowed(http::ResponseWriter& w, const http::Request& req) {
  if (!requestIsLoopback(req)) {
    http::writeError(w, 403, "初期セットアップは localhost からのみ実行できます。");
    return false;
  }
  // Lower-casing makes the match case-insensitive, and starts_with also accepts "application/json;
  // charset=utf-8".
  if (!asciiLower(req.header("Content-Type")).starts_with("application/json")) {
    http::writeError(w, 415, "Content-Type must be application/json");
    return false;
  }
  // Besides the peer address, the Host header itself must name a loopback host.
  if (!isLoopbackHost(req.host)) {
    http::writeError(w, 403, "invalid Host header");
    return false;
  }
  std::string origin = req.header("Origin");
  // A request without an Origin header passes; when the header is present, its host and port must
  // equal Host, ignoring case.
  if (origin.empty()) return true;
  auto host = urlHost(origin);
  if (!host || !http::equalFold(*host, req.host)) {
    http::writeError(w, 403, "invalid Origin header");
    return false;
  }
  return true;
}

void setupAPIHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  // The lock is held for the rest of the handler, so the authConfigured check and the storing of
  // the hash cannot interleave with another setup.
  std::lock_guard lock(setupMu);
  if (authConfigured()) {
    // Once a password exists, the endpoint answers 404.
    http::notFound(w);
    return;
  }
  if (!setupRequestAllowed(w, req)) return;
  auto body = readJSONObject(req);
  std::string password;
  std::string confirm;
  if (!body || !readText(*body, "password", password) || !readText(*body, "confirm", confirm)) {
    http::writeError(w, 400, "Bad Request");
    return;
  }
  if (password != confirm) {
    http::writeError(w, 400, "パスワードが一致しません");
    return;
  }
  if (auto valid = validatePassword(password); !valid) {
    http::writeError(w, 400, valid.error().message());
    return;
  }
  auto hash = hashPassword(password);
  if (!hash) {
    http::writeError(w, 500, "Internal Server Error");
    return;
  }
  std::string oldHash = currentAuthHash();
  // The hash is set in memory first and restored if saving fails, so memory never keeps a password
  // that the file lacks.
  setAuthHash(*hash);
  if (auto saved = saveAppConfig(); !saved) {
    setAuthHash(oldHash);
    http::writeError(w, 500, "設定の保存に失敗しました");
    return;
  }
  // Sessions from before the setup are dropped before the browser's new one is created.
  clearAllSessions();
  Duration lifetime = rememberedSessionLifetime();
  auto token = newSession(lifetime);
  if (!token) {
    http::writeError(w, 500, "Internal Server Error");
    return;
  }
  setAuthCookie(w, req, *token, lifetime);
  writeOK(w);
}

void logoutAPIHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  // The session is deleted only when a non-empty cookie is present; the cookie is cleared and "ok"
  // is sent in every case.
  if (auto token = req.cookie(kAuthCookie); token && !token->empty()) deleteSession(*token);
  clearAuthCookie(w);
  writeOK(w);
}

}  // namespace qv::auth
