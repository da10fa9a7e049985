#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

// The operator's OpenSSH known_hosts file (~/.ssh/known_hosts), shared with the ssh and scp
// programs, and the trust-on-first-use check of the in-process SSH client.
namespace qv::remote {

// The host is recorded under another key (or another key type).
inline constexpr ErrorKind kHostKeyMismatch{"host key mismatch"};
// The offered key is marked @revoked.
inline constexpr ErrorKind kHostKeyRevoked{"host key revoked"};

// Decides about the key a server offered: none accepts it, an error refuses the host.
// dialAddress is the "host:port" that was dialled, remoteAddress the peer's network address.
using HostKeyCheck = std::function<Status(std::string_view dialAddress,
                                          std::string_view remoteAddress, ssh_key offered)>;

// Path of ~/.ssh/known_hosts after making sure the directory (0700) and the file (0600) exist.
Result<std::string> knownHostsPath();

// The name under which a dialled address is recorded, in OpenSSH's form: the lower-cased host
// alone for port 22 (also for an IPv6 address), "[host]:port" for any other port.
std::string knownHostsName(std::string_view dialAddress);

// Trust on first use against knownHostsPath(): a recorded key for the address accepts; another
// recorded key refuses ("host key verification failed for <address>: ..."), leaving the file
// as it was; an address not in the file is appended in OpenSSH's form and accepted. Plain and
// hashed (|1|...) entries are recognised. Calls of one check are serialised.
Result<HostKeyCheck> newHostKeyCallback();

}  // namespace qv::remote
