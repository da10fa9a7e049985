#include "app/route_table.h"

#include <memory>

#include "core/paths.h"
#include "http/file_server.h"
#include "http/middleware.h"
#include "http/router.h"
#include "updater/update_api.h"

namespace qv::app {

http::Handler buildHandler() {
  auto router = std::make_shared<http::Router>();
  router->handle("/", http::fileServer(getStaticDir()));
  router->handle("/data/", http::fileServer(getDataDir(), "/data"));
  router->handle("/api/update/check", updater::updateCheckHandler);
  router->handle("/api/update/apply", updater::updateApplyHandler);

  http::Handler routes = [router](http::Request& req, http::ResponseWriter& w) {
    router->serve(req, w);
  };
  return http::noCacheMiddleware(std::move(routes));
}

}  // namespace qv::app
