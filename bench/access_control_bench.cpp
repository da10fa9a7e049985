// Cost of the access gate on a request with a valid session cookie, and of one login
// (a bcrypt comparison at cost 10 plus the session and throttle bookkeeping).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "auth/access_gate.h"
#include "auth/login_api.h"
#include "auth/login_throttle.h"
#include "auth/password_store.h"
#include "auth/sessions.h"
#include "http/request.h"
#include "http/response.h"

namespace {

using namespace qv;

constexpr const char* kPassword = "benchmark-password-1";

void installPassword() {
  static bool done = [] {
    auth::setAuthHash(*auth::hashPassword(kPassword));
    return true;
  }();
  (void)done;
}

std::string gateToken;  // written by thread 0 before the timing loop's start barrier

void BM_GateWithValidCookie(benchmark::State& state) {
  installPassword();
  if (state.thread_index() == 0) {
    // A realistic table: many live sessions besides ours.
    auth::clearAllSessions();
    for (int i = 0; i < state.range(0); ++i) (void)auth::newSession(std::chrono::hours(24));
    gateToken = *auth::newSession(std::chrono::hours(24));
  }
  http::Handler gated =
      auth::authMiddleware([](http::Request&, http::ResponseWriter& w) { w.writeHeader(200); });
  http::Request req = http::makeRequest("GET", "/api/observation/status");
  req.remoteAddr = "127.0.0.1:50000";
  for (auto _ : state) {
    if (!req.headers.has("Cookie")) {
      req.headers.set("Cookie", "theme=dark; auth_token=" + gateToken + "; lang=ja");
    }
    http::ResponseRecorder w;
    gated(req, w);
    if (w.code != 200) state.SkipWithError("the gate refused a valid session");
    benchmark::DoNotOptimize(w.code);
  }
  if (state.thread_index() == 0) auth::clearAllSessions();
}
BENCHMARK(BM_GateWithValidCookie)->Arg(1)->Arg(1000)->ThreadRange(1, 2)->UseRealTime();

void BM_Login(benchmark::State& state) {
  installPassword();
  std::string body = nlohmann::json{{"password", kPassword}, {"remember", true}}.dump();
  for (auto _ : state) {
    http::Request req = http::makeRequest("POST", "/api/login", body);
    req.remoteAddr = "127.0.0.1:50000";
    req.headers.set("Content-Type", "application/json");
    http::ResponseRecorder w;
    auth::loginAPIHandler(req, w);
    if (w.code != 200) state.SkipWithError("login failed");
  }
  auth::clearAllSessions();
  auth::clearLoginAttempts();
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
