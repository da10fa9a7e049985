/*
 * Checks SSH user and host strings against fixed byte limits and character rules before they are
 * used as ssh, scp or rsync arguments, and quotes values into one POSIX shell word. Both
 * validators rest on nameLength: a user must be a name from its first byte to its last, while a
 * host is a name or a bracketed address, followed by an optional port. The host is matched by a
 * small hand-written scanner. validateSSHCredentials returns the first failure, checking the user
 * before the host.
 */
#include "remote/ssh_target.h"

#include <fmt/format.h>

#include "core/go_format.h"

namespace qv::remote {
namespace {

// Limits count bytes, not characters, because std::string_view::size is a byte count.
constexpr std::size_t kMaxUserBytes = 32;
constexpr std::size_t kMaxHostBytes = 253;

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isNameStart(char c) { return isAlnum(c) || c == '_'; }
bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }

// [A-Za-z0-9_][A-Za-z0-9._-]*, as long a prefix as there is; its length, 0 when none.
std::size_t nameLength(std::string_view s) {
  // isNameStart excludes '.' and '-', so a leading '-' never passes and cannot be taken by ssh as
  // an option.
  if (s.empty() || !isNameStart(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && isNameChar(s[i])) ++i;
  // For example, "deploy-1@x" gives 8: the scan stops at '@'.
  return i;
}

// (?:name|\[[0-9A-Fa-f:.]+\])(?::[0-9]{1,5})? over the whole text. The name cannot hold ':' and
// the bracketed part cannot hold ']', so each alternative has exactly one way to match.
bool matchesHostPattern(std::string_view s) {
  std::size_t i = 0;
  // Bracketed form: hex digits, ':' and '.' up to a closing ']'.
  if (!s.empty() && s[0] == '[') {
    i = 1;
    while (i < s.size() && (isHex(s[i]) || s[i] == ':' || s[i] == '.')) ++i;
    // A value of 1 means empty brackets ("[]"); reaching the end means no ']' was found, as in
    // "[::1".
    if (i == 1 || i >= s.size() || s[i] != ']') return false;
    // This steps past ']'. For "[fe80::1]:22" it leaves i at 9, on the ':' that introduces the
    // port.
    ++i;
  } else {
    i = nameLength(s);
    // A leading character that cannot start a name fails here, as in "-oProxy" or "@host".
    if (i == 0) return false;
  }
  if (i == s.size()) return true;
  // Anything other than a port separator after the name fails the match, so "user@host" is
  // rejected at '@'.
  if (s[i] != ':') return false;
  std::string_view port = s.substr(i + 1);
  // One to five digits: "host:2222" passes, while "host:" and "host:123456" fail.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

Status validateSSHUser(std::string_view user) {
  if (user.empty()) return fail("SSH user is required", kInvalidInput);
  if (user.size() > kMaxUserBytes) {
    return fail(fmt::format("invalid SSH user: must be {} characters or fewer", kMaxUserBytes),
                kInvalidInput);
  }
  // A full-length match is the only success, so "-x" (length 0) and "a b" (length 1) both fail.
  if (nameLength(user) != user.size()) {
    return fail(fmt::format("invalid SSH user {}: only letters, digits, '.', '_' and '-' are "
                            "allowed (and the first character must not be '-')",
                            quote(user)),
                kInvalidInput);
  }
  return {};
}

Status validateSSHHost(std::string_view host) {
  if (host.empty()) return fail("SSH host is required", kInvalidInput);
  if (host.size() > kMaxHostBytes) {
    return fail(fmt::format("invalid SSH host: must be {} characters or fewer", kMaxHostBytes),
                kInvalidInput);
  }
  if (!matchesHostPattern(host)) {
    return fail(fmt::format("invalid SSH host {}: only letters, digits, '.', '_', '-' and an "
                            "optional ':port' are allowed (and the first character must not be "
                            "'-')",
                            quote(host)),
                kInvalidInput);
  }
  return {};
}

Status validateSSHCredentials(std::string_view user, std::string_view host) {
  // The user is checked first, so when both are bad only the user error is reported.
  if (auto ok = validateSSHUser(user); !ok) return ok;
  return validateSSHHost(host);
}

// Each quote inside the value closes the quoted run, adds an escaped quote and reopens the run.
// For example, it's becomes 'it'\''s', and an empty value becomes ''.
std::string shellQuote(std::string_view value) {
  std::string out;
  // This is room for the two enclosing quotes only; each inner quote grows the string by three
  // more bytes.
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace qv::remote
