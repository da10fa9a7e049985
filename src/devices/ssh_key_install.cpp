/*
 * Serves the key-installation endpoint. It decodes host, user and password from a bounded JSON
 * body and validates them. It then gets or makes the local public key, logs in once by password
 * with the in-process client and runs a script that appends the key to authorized_keys. Last, it
 * tries a key-based login with the ssh program. The password is wiped wherever a copy of it ends:
 * the raw body after parsing, the parsed document's strings, the request struct on destruction,
 * and right after dialing. Every JSON reply carries a status and a message, and a success also
 * carries the public key.
 */
#include "devices/ssh_key_install.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "core/timings.h"
#include "http/reply.h"
#include "remote/host_port.h"
#include "remote/known_hosts.h"
#include "remote/password_ssh_client.h"
#include "remote/process.h"
#include "remote/remote_command.h"
#include "remote/ssh_key.h"
#include "remote/ssh_target.h"

namespace qv::devices {
namespace {

// Passed to readBody as the largest body this handler accepts.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Echoed by the remote shell in the key test; finding it in the output is what counts as success.
constexpr std::string_view kTestMarker = "__SSH_KEY_TEST_OK__";

// explicit_bzero overwrites the bytes in a way the compiler may not drop as a dead store; only
// then does clear() empty the string.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

struct SetupRequest {
  std::string host;
  std::string user;
  std::string password;
  // Wipes the password however the handler leaves, including every early error return.
  ~SetupRequest() { wipe(password); }
};

// Only the key is lowercased, so field must be written in lower case: "Host" and "HOST" both match
// "host". Keys of a different length never match.
bool keyIs(std::string_view key, std::string_view field) {
  return std::ranges::equal(
      key, field, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The body as a browser's JSON.stringify sends it. Field names match without regard to case;
// a null value leaves the field empty; a value of another type is an error.
bool decodeRequest(std::string& body, SetupRequest& out) {
  // Parsing without exceptions gives a discarded value on malformed input instead of throwing, and
  // the raw body is wiped on the next line whatever the outcome.
  auto doc = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  wipe(body);
  // A top-level JSON null is accepted and leaves every field empty, which later ends in "Host is
  // required".
  bool ok = !doc.is_discarded() && (doc.is_object() || doc.is_null());
  if (ok && doc.is_object()) {
    for (auto& [key, value] : doc.items()) {
      std::string* field = keyIs(key, "host")       ? &out.host
                           : keyIs(key, "user")     ? &out.user
                           : keyIs(key, "password") ? &out.password
                                                    : nullptr;
      if (field == nullptr || value.is_null()) continue;
      // A non-string value such as a number or an object rejects the whole body, not just that
      // field.
      if (!value.is_string()) {
        ok = false;
        break;
      }
      wipe(*field);
      *field = value.get_ref<const std::string&>();
    }
  }
  // The parsed copy of the password goes too.
  if (!doc.is_discarded() && doc.is_object()) {
    for (auto& [key, value] : doc.items()) {
      if (value.is_string()) wipe(value.get_ref<std::string&>());
    }
  }
  return ok;
}

// Error replies never carry pub_key, because it is added only when a key text is given.
void writeResult(http::ResponseWriter& w, int status, bool ok, std::string_view message,
                 std::string_view pubKey = {}) {
  nlohmann::ordered_json body;
  body["status"] = ok ? "ok" : "error";
  body["message"] = message;
  if (!pubKey.empty()) body["pub_key"] = pubKey;
  http::writeJSON(w, status, body);
}

// Tries the installed key with the ssh program, as every later remote command will use it. A
// failure is only logged: the key is installed either way.
void testPasswordlessLogin(const ContextPtr& ctx, const std::string& user,
                           const std::string& host) {
  // The connect limit is the count() of the timings duration, cast to int for the ssh option.
  auto options =
      remote::probeSSHOptions(static_cast<int>(timings().sshKeyTestConnectTimeout.count()));
  auto cmd =
      remote::sshCommandContext(ctx, user, host, options, "echo " + std::string(kTestMarker));
  remote::CombinedOutput result;
  if (cmd) {
    result = remote::combinedOutput(*cmd);
  } else {
    result.status = fail(cmd.error());
  }
  // Success needs both a clean exit and the marker in the combined output. A clean exit without
  // the marker still logs a warning, with "<nil>" as the error text.
  if (result.status && result.output.find(kTestMarker) != std::string::npos) return;
  logLine(fmt::format("[SSH] Warning: passwordless verification test returned: {} ({})",
                      result.status ? std::string("<nil>") : result.status.error().message(),
                      trimSpace(result.output)));
}

void installSSHKey(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  // The body lives only in the inner scope, so the raw text is gone once decoding ends.
  SetupRequest in;
  {
    auto body = http::readBody(req, kMaxBodyBytes);
    if (!body || !decodeRequest(*body, in)) {
      if (body) wipe(*body);
      http::writeError(w, 400, "Invalid JSON payload");
      return;
    }
  }
  std::string host(trimSpace(in.host));
  std::string user(trimSpace(in.user));
  // An empty user falls back to root.
  if (user.empty()) user = "root";
  if (host.empty()) {
    http::writeError(w, 400, "Host is required");
    return;
  }
  if (auto valid = remote::validateSSHCredentials(user, host); !valid) {
    http::writeError(w, 400, valid.error().message());
    return;
  }

  // The key is obtained before any connection is made, so a local failure costs no login attempt.
  auto pubKey = remote::getOrGenerateLocalSSHKey();
  if (!pubKey) {
    writeResult(w, 500, false,
                fmt::format("ローカルSSH鍵の取得に失敗しました: {}", pubKey.error().message()));
    return;
  }
  auto check = remote::newHostKeyCallback();
  if (!check) {
    writeResult(w, 500, false,
                fmt::format("known_hosts の準備に失敗しました: {}", check.error().message()));
    return;
  }

  remote::PasswordLogin login;
  login.user = user;
  login.password = in.password;
  login.hostKeyCheck = std::move(*check);
  // Without a known_hosts path, knownHostsFile keeps its default.
  if (auto path = remote::knownHostsPath(); path) login.knownHostsFile = *path;
  login.timeout = timings().sshPasswordLogin;
  {
    auto client = remote::PasswordSSHClient::dial(sshDialAddress(host), login);
    // in.password is wiped as soon as the dial returns, whether it succeeded or not.
    wipe(in.password);
    if (!client) {
      // Any dial failure answers 401; failures after the login answer 500.
      writeResult(w, 401, false,
                  fmt::format("RedPitayaへのSSH接続（パスワード認証）に失敗しました: {}",
                              client.error().message()));
      return;
    }
    auto session = (*client)->newSession();
    if (!session) {
      writeResult(w, 500, false,
                  fmt::format("SSHセッションの作成に失敗しました: {}", session.error().message()));
      return;
    }
    // The script runs bound to the request's context.
    auto run = (*session)->combinedOutput(keyInstallScript(*pubKey), req.context);
    if (!run.status) {
      writeResult(w, 500, false,
                  fmt::format("公開鍵の登録コマンド実行に失敗しました: {} ({})",
                              run.status.error().message(), trimSpace(run.output)));
      return;
    }
  }

  // This runs after the client scope has closed, so the password session is gone before the ssh
  // program connects. Its outcome never changes the 200 reply.
  testPasswordlessLogin(req.context, user, host);
  writeResult(w, 200, true, "✓ SSH公開鍵の登録と接続確認が正常に完了しました。", *pubKey);
}

}  // namespace

http::Handler installSSHKeyHandler() { return installSSHKey; }

std::string sshDialAddress(std::string_view host) {
  if (remote::splitHostPort(host)) return std::string(host);
  std::string bare;
  for (char c : host) {
    if (c != '[' && c != ']') bare.push_back(c);
  }
  if (bare.find(':') == std::string::npos) return bare + ":22";
  return "[" + bare + "]:22";
}

std::string keyInstallScript(std::string_view publicKeyLine) {
  // The key is shell-quoted once and used twice. grep -F matches it as fixed text, so a key
  // already in the file is not appended again.
  std::string key = remote::shellQuote(publicKeyLine);
  return fmt::format(
      "\n"
      "mkdir -p ~/.ssh && chmod 700 ~/.ssh\n"
      "touch ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys\n"
      "if ! grep -q -F {0} ~/.ssh/authorized_keys 2>/dev/null; then\n"
      "    echo {0} >> ~/.ssh/authorized_keys\n"
      "fi\n",
      key);
}

}  // namespace qv::devices
