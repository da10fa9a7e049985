/*
 * Turns a libssh public key into its "<type> <base64>" text and compares two keys by their public
 * halves only.
 */
#include "remote/libssh_util.h"

#include <fmt/format.h>

namespace qv::remote {

Result<std::string> authorizedKeyLine(ssh_key key) {
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  if (type == nullptr) return fail("unsupported key type");
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return fail("libssh could not encode the public key");
  }
  std::string line = fmt::format("{} {}", type, b64);
  // The buffer libssh allocated is released once its text has been copied into the line.
  ssh_string_free_char(b64);
  return line;
}

bool samePublicKey(ssh_key a, ssh_key b) { return ssh_key_cmp(a, b, SSH_KEY_CMP_PUBLIC) == 0; }

}  // namespace qv::remote
