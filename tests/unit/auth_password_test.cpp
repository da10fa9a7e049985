/*
 * Tests password rules and bcrypt storage. validatePassword checks a candidate, while hashPassword
 * and passwordMatchesHash wrap bcrypt. setAuthHash, currentAuthHash, authConfigured and
 * verifyPassword keep the single stored hash. The last test reaches the same store through the
 * app-config seams filled by installPasswordSeams, then puts the earlier seams back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/password_store.h"
#include "core/app_config.h"

namespace qv::auth {
namespace {

// With a multibyte piece the byte length is a multiple of n, e.g. eleven copies of あ take 33
// bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The minimum is counted in characters and the maximum in bytes. Twelve three-byte characters pass
// at 36 bytes, while 25 fail at 75 bytes. Each rejected case must match its message exactly, and
// leading or trailing spaces are kept and accepted.
TEST(PasswordRules, LengthIsCountedInCharactersAndCappedInBytes) {
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "パスワードを入力してください"},
      {"abcdefghijk", "パスワードは12文字以上にしてください"},
      {"abcdefghijkl", ""},
      {repeat("あ", 11), "パスワードは12文字以上にしてください"},    // 33 bytes
      {repeat("あ", 12), ""},                                        // 36 bytes
      {repeat("あ", 24), ""},                                        // 72 bytes
      {repeat("あ", 25), "パスワードが長すぎます（72バイト以下）"},  // 75 bytes
      {repeat("x", 72), ""},
      {repeat("x", 73), "パスワードが長すぎます（72バイト以下）"},
      {"   spaces   ok", ""},
  };
  for (const auto& c : cases) {
    auto result = validatePassword(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.password;
    } else {
      ASSERT_FALSE(result.has_value()) << c.password;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// A hash is 60 characters starting $2b$10$ and never contains the password. Two hashes of one text
// differ by salt, yet both verify.
TEST(PasswordHash, BcryptCostTenRoundTrip) {
  auto hash = hashPassword("correct horse battery");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->find("correct"), std::string::npos);
  EXPECT_NE(*hashPassword("correct horse battery"), *hash) << "every hash has its own salt";

  EXPECT_TRUE(passwordMatchesHash("correct horse battery", *hash));
  EXPECT_FALSE(passwordMatchesHash("correct horse batter", *hash));
  EXPECT_FALSE(passwordMatchesHash("", *hash));
  // Beyond 72 bytes bcrypt would ignore the rest; such texts never match.
  EXPECT_FALSE(
      passwordMatchesHash(std::string("correct horse battery") + std::string(60, 'x'), *hash));
  // A NUL would end the text bcrypt reads, so a password with a NUL and trailing bytes must not
  // match the hash of its prefix.
  EXPECT_FALSE(passwordMatchesHash(std::string("correct horse battery\0tail", 26), *hash));
}

// hashPassword refuses instead of truncating. 73 bytes fails with the length message, 72 succeeds,
// and an embedded NUL fails.
TEST(PasswordHash, RefusesWhatBcryptWouldTruncate) {
  auto tooLong = hashPassword(std::string(73, 'a'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(hashPassword(std::string(72, 'a')).has_value());
  EXPECT_FALSE(hashPassword(std::string("abc\0def", 7)).has_value());
}

// Empty, plain text, another crypt scheme, a short bcrypt string and 60 junk bytes each give false
// rather than an error.
TEST(PasswordHash, MalformedStoredHashNeverMatches) {
  for (const std::string& hash : std::vector<std::string>{
           "", "plain-text-password", "$6$salt$abcdef", "$2b$10$tooshort", std::string(60, 'x')}) {
    EXPECT_FALSE(passwordMatchesHash("plain-text-password", hash)) << hash;
  }
}

// An empty stored hash means auth is unconfigured and verification fails for any password tried
// here.
TEST(PasswordStore, ConfiguredStateAndVerification) {
  setAuthHash("");
  EXPECT_FALSE(authConfigured());
  EXPECT_FALSE(verifyPassword("anything at all"));
  auto hash = hashPassword("operator-password-1");
  ASSERT_TRUE(hash.has_value());
  setAuthHash(*hash);
  EXPECT_TRUE(authConfigured());
  EXPECT_EQ(currentAuthHash(), *hash);
  EXPECT_TRUE(verifyPassword("operator-password-1"));
  EXPECT_FALSE(verifyPassword("operator-password-2"));
  setAuthHash("");
}

TEST(PasswordStore, ConfigurationSeamsReachTheStore) {
  // The current seams are saved so installAppConfigSeams can restore them at the end.
  AppConfigSeams before = appConfigSeams();
  installPasswordSeams();
  auto hash = appConfigSeams().hashPassword("seam-password-123");
  ASSERT_TRUE(hash.has_value());
  appConfigSeams().setPasswordHash(*hash);
  EXPECT_EQ(currentAuthHash(), *hash);
  EXPECT_EQ(appConfigSeams().currentPasswordHash(), *hash);
  EXPECT_TRUE(verifyPassword("seam-password-123"));
  setAuthHash("");
  installAppConfigSeams(before);
}

}  // namespace
}  // namespace qv::auth
