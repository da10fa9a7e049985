/*
 * Builds one-line audit records for the process log and makes every free-text piece safe to embed
 * in them. Each value is decoded rune by rune and its control characters become blanks.
 * Surrounding Unicode white space is trimmed, long values are cut, and values that could be
 * mistaken for field separators are quoted. Sessions are named by a short digest of their token,
 * never by the token itself.
 */
#include "auth/audit_log.h"

#include <openssl/evp.h>

#include "core/utf8.h"
#include "core/go_format.h"
#include "core/log.h"

namespace qv::auth {
namespace {

constexpr std::size_t kMaxAuditValueBytes = 256;

// C0 controls, DEL and the C1 range 0x80 to 0x9F all count, so tabs and newlines are turned into
// blanks here before trimming.
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Drops leading and trailing Unicode white space (the text is valid UTF-8 here).
std::string trimUnicodeSpace(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decodeRune(s, begin);
    if (!isUnicodeSpace(r.value)) break;
    begin += r.size;
  }
  // end marks the byte after the last non-space rune; when every rune is white space it stays at
  // begin and the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    Rune r = decodeRune(s, i);
    i += r.size;
    if (!isUnicodeSpace(r.value)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string auditValue(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    i += r.size;
    // Replacing rather than dropping control characters turns "a\nb" into "a b", which is then
    // quoted at the last step.
    appendUTF8(cleaned, isControl(r.value) ? U' ' : r.value);
  }
  std::string value = trimUnicodeSpace(cleaned);
  if (value.empty()) return "-";
  if (value.size() > kMaxAuditValueBytes) {
    value.resize(kMaxAuditValueBytes);
    value.append("...");
  }
  if (value.find_first_of(" \"=") != std::string::npos) return quote(value);
  return value;
}

std::string sessionAuditID(std::string_view token) {
  if (token.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Only the first 8 of the 32 digest bytes are used, giving 16 lowercase hex characters.
  for (int i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

void auditEvent(std::string_view event, std::initializer_list<std::string_view> keyValues) {
  std::string line = "[AUDIT] event=";
  line.append(auditValue(event));
  const std::string_view* it = keyValues.begin();
  // Arguments are read as key, value pairs; an odd trailing key without a value is dropped.
  for (; it != keyValues.end() && it + 1 != keyValues.end(); it += 2) {
    line.push_back(' ');
    line.append(auditValue(it[0]));
    line.push_back('=');
    line.append(auditValue(it[1]));
  }
  logLine(line);
}

}  // namespace qv::auth
