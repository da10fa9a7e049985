#pragma once

#include <string>

#include "core/error.h"

// The operator's own OpenSSH key pair in ~/.ssh, which the ssh and scp programs use without any
// option and whose public half is installed on the boards.
namespace qv::remote {

// ~/.ssh (from $HOME), created with mode 0700 when missing.
Result<std::string> localSSHDirectory();

// The public key as one authorized-keys line without a trailing newline. The first readable,
// non-empty one of id_ed25519.pub, id_rsa.pub and id_ecdsa.pub wins. Without one, an existing
// id_ed25519 gives its public key (the files stay as they are); only when there is no id_ed25519
// either is a new Ed25519 pair written: id_ed25519 (OpenSSH format, 0600) and id_ed25519.pub
// (comment "quelvane-webui", 0644).
Result<std::string> getOrGenerateLocalSSHKey();

}  // namespace qv::remote
