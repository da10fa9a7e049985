#pragma once

#include "http/handler.h"

namespace qv::app {

// The handler chain of the whole program: no-cache headers, the access gate, the route table.
// The static and data directories are resolved once, here.
http::Handler buildHandler();

}  // namespace qv::app
