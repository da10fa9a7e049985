/*
 * Builds the single handler for the whole server. A shared router maps each path to a page, file
 * server or API handler. The router is captured by shared_ptr in the returned lambda, so it lives
 * as long as any copy of the handler. The lambda is wrapped first by the access gate and then by
 * the no-cache middleware, so every request, including those for the login and setup routes,
 * passes through both before reaching the router.
 */
#include "app/route_table.h"

#include <memory>

#include "app/settings_api.h"
#include "auth/access_gate.h"
#include "auth/login_api.h"
#include "auth/login_pages.h"
#include "bitstream/store_api.h"
#include "core/paths.h"
#include "data/data_listing.h"
#include "data/delete_handlers.h"
#include "data/download_handlers.h"
#include "data/mock_data.h"
#include "data/parse_handler.h"
#include "devices/ssh_key_install.h"
#include "devices/check.h"
#include "devices/devices_file.h"
#include "devices/discovery.h"
#include "devices/reboot.h"
#include "http/file_server.h"
#include "http/middleware.h"
#include "http/router.h"
#include "updater/update_api.h"

namespace qv::app {

http::Handler buildHandler() {
  auto router = std::make_shared<http::Router>();
  router->handle("/login", auth::loginPageHandler);
  router->handle("/setup", auth::setupPageHandler);
  router->handle("/api/login", auth::loginAPIHandler);
  router->handle("/api/setup", auth::setupAPIHandler);
  router->handle("/api/logout", auth::logoutAPIHandler);
  // The file servers are given the static and data directories as resolved at build time, not per
  // request.
  router->handle("/", http::fileServer(getStaticDir()));
  router->handle("/api/config", configHandler);
  router->handle("/api/settings", appSettingsHandler);
  router->handle("/api/version", versionHandler);
  // Serves the data directory under /data, passing "/data" as the prefix argument.
  router->handle("/data/", http::fileServer(getDataDir(), "/data"));
  router->handle("/api/update/check", updater::updateCheckHandler);
  router->handle("/api/update/apply", updater::updateApplyHandler);
  // Unlike its neighbours, this handler comes from calling a function, so it is built once here.
  router->handle("/api/devices/sshkey", devices::installSSHKeyHandler());
  router->handle("/api/devices", devices::devicesHandler);
  router->handle("/api/devices/discover", devices::discoverDevicesHandler);
  router->handle("/api/devices/check", devices::checkDeviceHandler);
  router->handle("/api/devices/reboot", devices::rebootHandler);
  router->handle("/api/bitstreams", bitstream::listBitstreamsHandler);
  router->handle("/api/bitstreams/profiles", bitstream::listBitstreamProfilesHandler);
  router->handle("/api/bitstreams/download", bitstream::downloadBitstreamsHandler);
  router->handle("/api/bitstreams/upload", bitstream::uploadBitstreamHandler);
  router->handle("/api/bitstreams/delete", bitstream::deleteBitstreamHandler);
  router->handle("/api/bitstreams/config", bitstream::getBitstreamConfigHandler);

  // The data routes share the /api/data prefix, each with its own exact path.
  router->handle("/api/data", data::dataHandler);
  router->handle("/api/data/file", data::downloadFileDataHandler);
  router->handle("/api/data/download", data::downloadSessionDataHandler);
  router->handle("/api/data/download-batch", data::downloadBatchDataHandler);
  router->handle("/api/data/delete", data::deleteDataHandler);
  router->handle("/api/data/delete_all", data::deleteAllDataHandler);
  router->handle("/api/data/mock", data::createMockDataHandler);
  router->handle("/api/data/parse", data::parseDataHandler);

  http::Handler routes = [router](http::Request& req, http::ResponseWriter& w) {
    router->serve(req, w);
  };
  // noCacheMiddleware is outermost, so it sees each request before the access gate does, and the
  // gate sees it before the router.
  return http::noCacheMiddleware(auth::authMiddleware(std::move(routes)));
}

}  // namespace qv::app
