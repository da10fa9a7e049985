/*
 * Checks the audit-log helpers. auditValue turns any text into one log field, either without
 * spaces or quoted. sessionAuditID shortens a token to a digest prefix. auditEvent writes one
 * [AUDIT] line to standard error from an event name and alternating key/value strings.
 */
#include "auth/audit_log.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::auth {
namespace {

// Each case shows one rule. Blank text becomes a dash, and outer white space, Unicode included, is
// trimmed. Control characters act as spaces, so a trailing one trims away. A field holding a
// space, = or a quote is quoted, with inner quotes escaped. Bad bytes become U+FFFD, and text past
// 256 bytes is cut and marked with three dots.
TEST(AuditValue, MakesEveryValueOneSafeField) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"", "-"},
      {" \t\n ", "-"},
      {"  padded  ", "padded"},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak=x", "\"line break=x\""},
      {"bell\x07", "bell"},
      {"c1\xc2\x85x", "\"c1 x\""},       // U+0085 is a control character too
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},  // Unicode white space is trimmed
      {"日本語", "日本語"},
      {"日本 語", "\"日本 語\""},
      {"bad\xff", "bad\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"back\\slash", "back\\slash"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(300, 'a'), std::string(256, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(auditValue(c.in), c.out) << c.in;
}

// Cutting happens before quoting. 255 a's plus the space fill the 256-byte budget, and that kept
// space forces quotes, so the dots land inside them.
TEST(AuditValue, CutLongValueIsStillOneField) {
  std::string spaced = std::string(255, 'a') + " " + std::string(100, 'b');
  std::string value = auditValue(spaced);
  EXPECT_EQ(value, "\"" + std::string(255, 'a') + " ...\"");
}

// An empty token gives an empty ID rather than the prefix of an empty-input digest.
TEST(SessionAuditID, FirstEightBytesOfTheDigest) {
  EXPECT_EQ(sessionAuditID(""), "");
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(sessionAuditID("abc"), "ba7816bf8f01cfea");
}

TEST(AuditEvent, LineFormat) {
  ::testing::internal::CaptureStderr();
  auditEvent("login_success", {"ip", "::1", "session", "0123456789abcdef", "remember", "false"});
  // The event name passes through the same formatting as values, so the spaced name is quoted and
  // the newline in a\nb becomes a quoted space.
  auditEvent("login failure", {"ip", "a\nb"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" [AUDIT] event=login_success ip=::1 session=0123456789abcdef "
                     "remember=false\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" [AUDIT] event=\"login failure\" ip=\"a b\"\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::auth
