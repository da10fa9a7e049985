#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::remote {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written, possibly empty ("host:")
};

// Splits "host:port", "[v6]:port" or "[host]:port". Errors for a text without a port, with
// more than one ':' outside brackets, or with misplaced brackets, as a network dialer would.
Result<HostPort> splitHostPort(std::string_view address);

}  // namespace qv::remote
