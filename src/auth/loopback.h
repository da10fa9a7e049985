#pragma once

#include <string_view>

namespace qv::auth {

// A listen address that only this machine can reach: "localhost" or a loopback IP address
// (surrounding blanks and brackets ignored). Other host names count as reachable from outside.
bool isLoopbackBind(std::string_view bind);

}  // namespace qv::auth
