#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::auth {

// Work factor of every hash this program creates.
inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kMinPasswordChars = 12;
// bcrypt reads no further than this; longer passwords are refused rather than cut.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// The one password of the Web UI, held as a bcrypt hash; empty means none is configured.
bool authConfigured();
std::string currentAuthHash();
void setAuthHash(const std::string& hash);

// A new bcrypt hash (cost 10, fresh salt). Refuses passwords over 72 bytes and passwords
// holding a NUL byte, which the hash would silently cut short.
Result<std::string> hashPassword(std::string_view password);
// False when no password is configured or the stored hash cannot be used.
bool verifyPassword(std::string_view password);
// Whether the password matches this hash (constant-time comparison).
bool passwordMatchesHash(std::string_view password, const std::string& hash);
// The length rules for a new password; the error text is for the operator.
Status validatePassword(std::string_view password);

// Makes configuration loading hash and hold the password here (call before loadAppConfig).
void installPasswordSeams();

}  // namespace qv::auth
