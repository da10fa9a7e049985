/*
 * Tests session handling, the auth cookie and client-address checks. SessionTest gives each test
 * an empty session table and a clock moved by assigning now, so expiry and renewal are checked at
 * exact instants. The other tests build requests with http::makeRequest and read Set-Cookie from a
 * ResponseRecorder, or pass address and host strings to the loopback predicates.
 */
#include <gtest/gtest.h>

#include <set>

#include "auth/loopback.h"
#include "auth/sessions.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

// The session table with a clock the test moves by hand.
class SessionTest : public ::testing::Test {
 protected:
  // The clock lambda reads now through this on every call, so later assignments to now move the
  // table's time.
  void SetUp() override {
    clearAllSessions();
    setSessionClock([this] { return now; });
  }
  // Dropping the clock hook returns later tests to the real clock.
  void TearDown() override {
    setSessionClock(nullptr);
    clearAllSessions();
  }
  TimePoint now = Clock::from_time_t(1'800'000'000);
};

// 200 tokens, each 64 lowercase hex digits and all distinct.
TEST(SessionToken, SixtyFourLowercaseHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = generateToken();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Two tokens keep the first lookup from affecting the second. Renewal happens only past half the
// lifetime. At 11h of 24h the expiry stays at created+24h. At 13h it slides to now+24h, which is
// created+37h, and ttl reports the full 24h.
TEST_F(SessionTest, SlidingRenewalAfterHalfTheLifetime) {
  auto early = newSession(24h);
  auto late = newSession(24h);
  ASSERT_TRUE(early && late);
  TimePoint created = now;

  now = created + 11h;
  SessionLookup notYet = lookupSession(*early);
  EXPECT_TRUE(notYet.found);
  EXPECT_FALSE(notYet.renewed);
  EXPECT_EQ(notYet.expires, created + 24h);

  now = created + 13h;
  SessionLookup renewed = lookupSession(*late);
  EXPECT_TRUE(renewed.found);
  EXPECT_TRUE(renewed.renewed);
  EXPECT_EQ(renewed.expires, now + 24h);
  EXPECT_EQ(renewed.ttl, Duration(24h));
}

// Expiry is inclusive: at exactly created+1h the session is found, 1ns later it is missed and
// removed. Moving the clock back 30min therefore does not revive it. Empty and malformed tokens
// are simply not found.
TEST_F(SessionTest, ExpiredSessionsAreRemoved) {
  auto atLimit = newSession(1h);
  auto past = newSession(1h);
  ASSERT_TRUE(atLimit && past);
  TimePoint expires = now + 1h;
  now = expires;
  EXPECT_TRUE(lookupSession(*atLimit).found) << "the expiry instant itself still counts";
  now = expires + 1ns;
  EXPECT_FALSE(lookupSession(*past).found);
  now = expires - 30min;  // the entry is gone, not just hidden
  EXPECT_FALSE(lookupSession(*past).found);
  EXPECT_FALSE(lookupSession("").found);
  EXPECT_FALSE(lookupSession("not-a-token").found);
}

TEST_F(SessionTest, LogoutAndClearingEndSessions) {
  auto a = newSession(24h);
  auto b = newSession(24h);
  ASSERT_TRUE(a && b);
  deleteSession(*a);
  EXPECT_FALSE(lookupSession(*a).found);
  EXPECT_TRUE(lookupSession(*b).found);
  clearAllSessions();
  EXPECT_FALSE(lookupSession(*b).found);
}

// Secure is added for TLS or an X-Forwarded-Proto of https in any letter case. Max-Age is whole
// seconds, so 24h plus 999ms gives 86400.
TEST(SessionCookie, AttributesAndSecureFlag) {
  struct Case {
    bool tls;
    std::string forwardedProto;
    bool secure;
  } cases[] = {{false, "", false},
               {true, "", true},
               {false, "HTTPS", true},
               {false, "https", true},
               {false, "http", false}};
  for (const auto& c : cases) {
    http::Request req = http::makeRequest("POST", "/api/login");
    req.tls = c.tls;
    if (!c.forwardedProto.empty()) req.headers.set("X-Forwarded-Proto", c.forwardedProto);
    http::ResponseRecorder w;
    setAuthCookie(w, req, "abc123", std::chrono::hours(24) + std::chrono::milliseconds(999));
    EXPECT_EQ(w.headers.get("Set-Cookie"),
              std::string("auth_token=abc123; Path=/; Max-Age=86400; HttpOnly") +
                  (c.secure ? "; Secure" : "") + "; SameSite=Lax")
        << c.forwardedProto;
  }
  // Clearing sends an empty value, an expiry at the epoch's first second and Max-Age=0, with the
  // same path and flags as setting.
  http::ResponseRecorder cleared;
  clearAuthCookie(cleared);
  EXPECT_EQ(cleared.headers.get("Set-Cookie"),
            "auth_token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; "
            "SameSite=Lax");
}

// The forged X-Forwarded-For and X-Real-IP headers must be ignored; the IP comes from remoteAddr
// alone, with port and brackets removed. Any 127.x address, ::1, IPv4-mapped loopback and the name
// localhost count as loopback. Unparsable text is returned as is and is not loopback.
TEST(ClientAddress, FromTheConnectionOnly) {
  struct Case {
    std::string remoteAddr;
    std::string ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:52000", "127.0.0.1", true},
      {"127.8.9.10:1", "127.8.9.10", true},
      {"[::1]:52000", "::1", true},
      {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", true},
      {"192.168.1.5:40000", "192.168.1.5", false},
      {"[fe80::1]:40000", "fe80::1", false},
      {"[::1]", "::1", true},  // no port: brackets trimmed
      {"localhost", "localhost", true},
      {"garbage", "garbage", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    http::Request req = http::makeRequest("GET", "/");
    req.remoteAddr = c.remoteAddr;
    req.headers.set("X-Forwarded-For", "127.0.0.1");
    req.headers.set("X-Real-IP", "127.0.0.1");
    EXPECT_EQ(clientIP(req), c.ip) << c.remoteAddr;
    EXPECT_EQ(requestIsLoopback(req), c.loopback) << c.remoteAddr;
  }
}

// A bind address is trimmed and may be a bracketed or bare ::1 but takes no port. A Host header
// may carry a port but is not trimmed, so " localhost " passes only as a bind. Names compare
// without case, and a host that merely starts with localhost is rejected.
TEST(LoopbackRules, BindAddressesAndHostHeaders) {
  struct Case {
    std::string text;
    bool bind;
    bool host;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.0.0.2", true, true},
      {"[::1]", true, true},
      {"::1", true, true},
      {" localhost ", true, false},
      {"LocalHost", true, true},
      {"0.0.0.0", false, false},
      {"", false, false},
      {"myhost", false, false},
      {"192.168.1.5", false, false},
      {"localhost:3334", false, true},
      {"127.0.0.1:3334", false, true},
      {"[::1]:3334", false, true},  // as a bind address only the outer brackets go
      {"192.168.1.5:3334", false, false},
      {"evil.example:3334", false, false},
      {"localhost.evil.example", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackBind(c.text), c.bind) << "bind " << c.text;
    EXPECT_EQ(isLoopbackHost(c.text), c.host) << "host " << c.text;
  }
}

}  // namespace
}  // namespace qv::auth
