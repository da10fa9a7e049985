#pragma once

#include "http/handler.h"

namespace qv::http {

// Tells browsers and proxies never to keep a copy of any answer.
Handler noCacheMiddleware(Handler next);

}  // namespace qv::http
