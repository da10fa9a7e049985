/*
 * Holds the single Web UI password hash in process-wide state, and creates and checks bcrypt
 * hashes through libxcrypt's crypt_r. Readers take a shared lock and setAuthHash takes an
 * exclusive one. Configuration loading reaches this state through the hooks that
 * installPasswordSeams puts in place.
 */
#include "auth/password_store.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/utf8.h"
#include "core/app_config.h"

namespace qv::auth {
namespace {

std::shared_mutex authMu;
std::string authHash;

// A shape check only: 60 characters starting with "$2". It also rejects a failure result from
// crypt_r.
bool isBcryptHash(const std::string& hash) { return hash.size() == 60 && hash.starts_with("$2"); }

}  // namespace

bool authConfigured() {
  std::shared_lock lock(authMu);
  return !authHash.empty();
}

std::string currentAuthHash() {
  std::shared_lock lock(authMu);
  return authHash;
}

void setAuthHash(const std::string& hash) {
  std::unique_lock lock(authMu);
  authHash = hash;
}

Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return fail("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return fail("bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes them from the system's random source.
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt)) {
    return fail(fmt::format("bcrypt: cannot create a salt: {}", std::strerror(errno)));
  }
  // A per-call crypt_data keeps crypt_r reentrant across threads. Both it and the password copy
  // are wiped after use.
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  const char* out = crypt_r(text.c_str(), salt, data.get());
  OPENSSL_cleanse(text.data(), text.size());
  std::string hash = out ? out : "";
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!isBcryptHash(hash)) return fail("bcrypt: hashing failed");
  return hash;
}

bool passwordMatchesHash(std::string_view password, const std::string& hash) {
  if (!isBcryptHash(hash) || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  const char* out = crypt_r(text.c_str(), hash.c_str(), data.get());
  OPENSSL_cleanse(text.data(), text.size());
  // The length is compared first because CRYPTO_memcmp reads only hash.size() bytes of out.
  bool match =
      out && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

bool verifyPassword(std::string_view password) {
  // The hash is copied under the shared lock, so the slow bcrypt comparison runs without holding
  // it.
  std::string hash = currentAuthHash();
  if (hash.empty()) return false;
  return passwordMatchesHash(password, hash);
}

Status validatePassword(std::string_view password) {
  if (password.empty()) return fail("パスワードを入力してください");
  // Counts characters, not bytes. Twelve three-byte characters (36 bytes) pass, while 25 of them
  // (75 bytes) fail the byte limit below.
  if (runeCount(password) < kMinPasswordChars) {
    return fail(fmt::format("パスワードは{}文字以上にしてください", kMinPasswordChars));
  }
  if (password.size() > kMaxPasswordBytes) {
    return fail(fmt::format("パスワードが長すぎます（{}バイト以下）", kMaxPasswordBytes));
  }
  return {};
}

void installPasswordSeams() {
  // Starts from the seams already installed and replaces three hooks, so any other hooks stay as
  // they were.
  AppConfigSeams seams = appConfigSeams();
  seams.hashPassword = [](const std::string& password) { return hashPassword(password); };
  seams.currentPasswordHash = [] { return currentAuthHash(); };
  seams.setPasswordHash = [](const std::string& hash) { setAuthHash(hash); };
  installAppConfigSeams(std::move(seams));
}

}  // namespace qv::auth
