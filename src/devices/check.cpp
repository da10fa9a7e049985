/*
 * Handles a POST naming one board. It reads the host and user, runs the device probe bound to the
 * request's context and answers JSON. A bad body or a refused target gives 400; otherwise the
 * reply is 200, and a failed probe is reported as "offline" with the error text plus the probe
 * output.
 */
#include "devices/check.h"

#include <nlohmann/json.hpp>

#include "devices/device_target.h"
#include "devices/status_probe.h"
#include "devices/version_status.h"
#include "http/reply.h"

namespace qv::devices {

void checkDeviceHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  auto target = readDeviceTarget(req);
  if (!target) {
    http::writeError(w, 400, target.error().message());
    return;
  }
  // The probe ends with the request: nobody waits for its answer once the browser is gone.
  ProbeRun run = runDeviceProbe(req.context, target->user, target->host);
  // validationFailed separates a target the probe refused before running from a board that could
  // not be reached.
  if (run.validationFailed) {
    http::writeError(w, 400, run.status.error().message());
    return;
  }
  std::string webuiVersion = currentObserveCompareVersion();
  nlohmann::json reply;
  if (!run.status) {
    reply = {{"status", "offline"},
             {"tx_status", "unknown"},
             {"observe_version", "unknown"},
             {"observe_version_status", "unknown"},
             {"webui_version", webuiVersion},
             {"error", run.status.error().message() + ": " + run.output}};
  } else {
    // Unlike the monitor, this passes a probe status of "unknown" on unchanged.
    ProbeResult probe = parseDeviceStatusProbe(run.output);
    reply = {{"status", probe.status},
             {"tx_status", probe.txStatus},
             {"observe_version", probe.version},
             {"observe_version_status", observeVersionStatus(probe.version, webuiVersion)},
             {"webui_version", webuiVersion}};
  }
  http::writeJSON(w, 200, reply);
}

}  // namespace qv::devices
