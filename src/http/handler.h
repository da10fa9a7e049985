#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace qv::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler next)>;

}  // namespace qv::http
