#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// The one place where the target of ssh, scp and rsync is checked before it reaches an argument
// vector, and where values are quoted into a remote shell line.
namespace qv::remote {

// 1 to 32 bytes of letters, digits, '.', '_' and '-', not starting with '-' or '.'.
Status validateSSHUser(std::string_view user);
// A name or dotted address, or a bracketed address of hex digits, ':' and '.', either with an
// optional ":port" of one to five digits; at most 253 bytes.
Status validateSSHHost(std::string_view host);
// The user first, then the host.
Status validateSSHCredentials(std::string_view user, std::string_view host);

// The value in single quotes, each single quote inside written as '\'' — one word for a POSIX
// shell whatever the value holds.
std::string shellQuote(std::string_view value);

}  // namespace qv::remote
