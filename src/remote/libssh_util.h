#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "core/error.h"

// Owning handles and small conversions around libssh's C interface.
namespace qv::remote {

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// "<type> <base64>" of the key's public half, as in authorized_keys and known_hosts.
Result<std::string> authorizedKeyLine(ssh_key key);

// Both keys have the same public half.
bool samePublicKey(ssh_key a, ssh_key b);

}  // namespace qv::remote
