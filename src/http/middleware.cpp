/*
 * Sets the no-cache headers before calling next, so the wrapped handler can still replace them.
 */
#include "http/middleware.h"

namespace qv::http {

Handler noCacheMiddleware(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) {
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    w.header().set("Pragma", "no-cache");
    w.header().set("Expires", "0");
    next(req, w);
  };
}

}  // namespace qv::http
