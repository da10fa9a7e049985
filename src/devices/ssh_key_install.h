#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

// Installs the operator's public key on a board: one password login with the in-process SSH
// client, the key appended to the remote user's authorized_keys, then a password-less login
// test with the ssh program.
namespace qv::devices {

// POST /api/devices/sshkey with {"host", "user", "password"}.
http::Handler installSSHKeyHandler();

// Where the password login connects: a host that carries a port unchanged; otherwise the host
// without brackets on port 22, bracketed again when it is an IPv6 address.
std::string sshDialAddress(std::string_view host);

// The remote script that creates ~/.ssh/authorized_keys when needed and appends the key line
// only when it is not in the file yet.
std::string keyInstallScript(std::string_view publicKeyLine);

}  // namespace qv::devices
