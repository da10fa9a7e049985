/*
 * Serves the two pages a browser sees before the app: the login page and the first-setup page.
 * Each is a complete HTML document with an inline script, built around one shared style sheet.
 * Both documents are assembled once on first use and cached; the setup page is copied on each
 * request and gets the bind address and port filled in, escaped. The handlers choose a redirect, a
 * refusal or the page from the password state, the session cookie and whether the request is
 * local. The pages' scripts post JSON to the login and setup endpoints and go to "/" on success.
 */
#include "auth/login_pages.h"

#include "auth/access_gate.h"
#include "auth/loopback.h"
#include "auth/password_store.h"
#include "auth/sessions.h"
#include "core/app_config.h"
#include "core/text.h"
#include "http/reply.h"
#include "http/router.h"

namespace qv::auth {
namespace {

// Shared by both pages: a dark page with one centred card.
constexpr std::string_view kPageStyle = R"CSS(
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body {
  margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  padding: 16px; background: #0d1117; color: #e6edf3;
  font: 15px/1.6 system-ui, -apple-system, "Segoe UI", "Hiragino Sans", "Noto Sans JP", sans-serif;
}
.card {
  width: 100%; max-width: 380px; padding: 28px 28px 22px; background: #161b22;
  border: 1px solid #30363d; border-radius: 10px; box-shadow: 0 8px 28px rgba(0, 0, 0, .45);
}
h1 { margin: 0 0 6px; font-size: 20px; font-weight: 600; }
.lead { margin: 0 0 18px; color: #8b949e; }
label { display: block; margin: 12px 0 4px; font-size: 13px; color: #c9d1d9; }
input[type=password] {
  width: 100%; padding: 9px 11px; font: inherit; color: #e6edf3; background: #0d1117;
  border: 1px solid #30363d; border-radius: 6px;
}
input[type=password]:focus { outline: 2px solid #58a6ff; outline-offset: -1px; border-color: #58a6ff; }
.check { display: flex; gap: 8px; align-items: center; margin-top: 14px; font-size: 13px; }
.check input { accent-color: #58a6ff; margin: 0; }
button {
  width: 100%; margin-top: 18px; padding: 10px; font: inherit; font-weight: 600; color: #fff;
  background: #1f6feb; border: 1px solid #1f6feb; border-radius: 6px; cursor: pointer;
}
button:hover { background: #388bfd; }
button:disabled { opacity: .6; cursor: default; }
.error { min-height: 1.6em; margin: 12px 0 0; color: #f85149; font-size: 13px; }
.hint { margin: 14px 0 0; padding-top: 12px; border-top: 1px solid #30363d; color: #8b949e; font-size: 12px; }
code { white-space: nowrap; font-family: ui-monospace, SFMono-Regular, "DejaVu Sans Mono", Menlo, monospace; color: #c9d1d9; }
)CSS";

// The script posts the password and the remember flag as JSON and moves to "/" on any 2xx answer.
// It follows a setupRequired flag to /setup and otherwise shows the answer's error text. The
// button stays disabled while a request is in flight.
constexpr std::string_view kLoginBody = R"HTML(
<main class="card">
  <h1>Quelvane Web UI</h1>
  <p class="lead">パスワードを入力してください</p>
  <form id="login-form">
    <label for="password">Password</label>
    <input id="password" name="password" type="password" autocomplete="current-password" required autofocus>
    <label class="check"><input id="remember" name="remember" type="checkbox" checked>このブラウザを記憶する（30日）</label>
    <button id="submit" type="submit">Login</button>
    <p id="error" class="error" role="alert"></p>
  </form>
  <p class="hint">パスワードを忘れた場合は、サーバー上で <code>--set-password</code> を付けてプログラムを実行し、パスワードを再設定してください。</p>
</main>
<script>
(function () {
  var form = document.getElementById('login-form');
  var field = document.getElementById('password');
  var button = document.getElementById('submit');
  var error = document.getElementById('error');
  field.focus();
  form.addEventListener('submit', async function (ev) {
    ev.preventDefault();
    button.disabled = true;
    error.textContent = '';
    try {
      var res = await fetch('/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password: field.value, remember: document.getElementById('remember').checked })
      });
      if (res.ok) {
        window.location.href = '/';
        return;
      }
      var data = {};
      try { data = (await res.json()) || {}; } catch (e) { data = {}; }
      if (data.setupRequired === true) {
        window.location.href = '/setup';
        return;
      }
      error.textContent = data.error || 'Login failed';
    } catch (e) {
      error.textContent = 'Network error';
    } finally {
      button.disabled = false;
    }
  });
})();
</script>
)HTML";

// The script first checks that both fields match and that the password has at least 12 code points
// (Array.from splits by code point). It then posts both fields to /api/setup, where the server
// repeats the match check and runs its own validation. On failure the trimmed response text is
// shown as the error.
constexpr std::string_view kSetupBody = R"HTML(
<main class="card">
  <h1>初期セットアップ</h1>
  <p class="lead">Web UI のログインパスワードを設定してください。<br>パスワードは12文字以上で設定できます。</p>
  <form id="setup-form">
    <label for="password">新しいパスワード</label>
    <input id="password" name="password" type="password" autocomplete="new-password" required autofocus>
    <label for="confirm">パスワード（確認）</label>
    <input id="confirm" name="confirm" type="password" autocomplete="new-password" required>
    <button id="submit" type="submit">設定して開始</button>
    <p id="error" class="error" role="alert"></p>
  </form>
  <p class="hint">このページは localhost（{{BIND}}:{{PORT}} で待ち受け中のこのサーバー上のブラウザ）からのみ利用できます。LAN から利用するには、パスワードを設定した後に <code>--bind 0.0.0.0</code> を付けてプログラムを再起動してください。</p>
</main>
<script>
(function () {
  var form = document.getElementById('setup-form');
  var field = document.getElementById('password');
  var confirmField = document.getElementById('confirm');
  var button = document.getElementById('submit');
  var error = document.getElementById('error');
  field.focus();
  form.addEventListener('submit', async function (ev) {
    ev.preventDefault();
    error.textContent = '';
    if (field.value !== confirmField.value) {
      error.textContent = 'パスワードが一致しません';
      return;
    }
    if (Array.from(field.value).length < 12) {
      error.textContent = 'パスワードは12文字以上にしてください';
      return;
    }
    button.disabled = true;
    try {
      var res = await fetch('/api/setup', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password: field.value, confirm: confirmField.value })
      });
      if (res.ok) {
        window.location.href = '/';
        return;
      }
      var text = (await res.text()).trim();
      error.textContent = text || 'セットアップに失敗しました';
    } catch (e) {
      error.textContent = 'Network error';
    } finally {
      button.disabled = false;
    }
  });
})();
</script>
)HTML";

// Wraps a body in the shared document shell: dark colour scheme, viewport, the public favicon path
// and the inline style sheet.
std::string page(std::string_view title, std::string_view body) {
  std::string html;
  html += "<!doctype html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<meta name=\"color-scheme\" content=\"dark\">\n";
  html += "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n";
  html += "<title>";
  html += title;
  html += "</title>\n<style>";
  html += kPageStyle;
  html += "</style>\n</head>\n<body>";
  html += body;
  html += "</body>\n</html>\n";
  return html;
}

const std::string& loginPage() {
  // The function-local static is built once, on the first call, with thread-safe initialisation;
  // later calls return the same string.
  static const std::string html = page("ログイン - Quelvane Web UI", kLoginBody);
  return html;
}

const std::string& setupTemplate() {
  static const std::string html = page("初期セットアップ - Quelvane Web UI", kSetupBody);
  return html;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void writePage(http::ResponseWriter& w, std::string_view html) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The password forms must not be framed by another site.
  w.header().set("X-Frame-Options", "DENY");
  w.writeHeader(200);
  w.write(html);
}

}  // namespace

std::string_view loginPageHTML() { return loginPage(); }

std::string setupPageHTML(std::string_view bind, std::string_view port) {
  // Works on a copy of the cached template, so the placeholders stay in the template for the next
  // request.
  std::string html = setupTemplate();
  // Escaping keeps a bind address or port setting from adding markup to the page.
  replaceAll(html, "{{BIND}}", htmlEscape(bind));
  replaceAll(html, "{{PORT}}", htmlEscape(port));
  return html;
}

void loginPageHandler(http::Request& req, http::ResponseWriter& w) {
  if (!authConfigured()) {
    http::redirect(req, w, "/setup", 302);
    return;
  }
  // A browser that already holds a live session is sent to "/" instead of the form, with its
  // cookie renewed first when due.
  if (auto token = req.cookie(kAuthCookie); token && !token->empty()) {
    SessionLookup session = lookupSession(*token);
    if (session.found) {
      if (session.renewed) setAuthCookie(w, req, *token, session.ttl);
      http::redirect(req, w, "/", 302);
      return;
    }
  }
  writePage(w, loginPage());
}

void setupPageHandler(http::Request& req, http::ResponseWriter& w) {
  // Once a password exists, the setup page answers 404.
  if (authConfigured()) {
    http::notFound(w);
    return;
  }
  // Only the peer address is checked here; Host, Origin and content type are checked when the form
  // is posted, by setupRequestAllowed.
  if (!requestIsLoopback(req)) {
    http::writeError(w, 403,
                     "初期セットアップは localhost からのみ実行できます。サーバー上のブラウザ、"
                     "または SSH ポートフォワードを利用してください。");
    return;
  }
  AppSettings settings = appSettings();
  // The hint shows where the server listens, taken from the current app settings.
  writePage(w, setupPageHTML(settings.bindAddress, settings.webUIPort));
}

}  // namespace qv::auth
