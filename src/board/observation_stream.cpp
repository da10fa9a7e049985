#include "board/observation_stream.h"

#include <memory>
#include <string>
#include <thread>

#include "board/active_units.h"
#include "board/observation_unit.h"
#include "board/unit_result_queue.h"

namespace qv {

Status streamSystemdObservation(const ContextPtr& ctx, http::EventWriter& events,
                                std::string_view user, std::string_view host,
                                const observeSpec& spec) {
  // The start must not be cut short by a browser that leaves meanwhile.
  auto started = startSystemdObservation(Context::background(), user, host, spec);
  if (!started) return fail(started.error());
  const std::string unit = started->unit;

  auto tailCtx = Context::withCancel(ctx);
  auto tail = tailObservationLog(tailCtx, user, host, started->remoteLog, /*fromStart=*/true);
  if (!tail) {
    stopObservationBestEffort(user, host, unit);
    clearActiveDeviceUnit(user, host, unit);
    tailCtx->cancel();
    return fail(tail.error());
  }

  // The monitor watches the unit to its end whatever happens to this stream; the waiter then ends
  // the tail and clears the registry entry.
  auto results = std::make_shared<UnitResultQueue>();
  std::thread(monitorObservationUnit, Context::background(), std::string(user), std::string(host),
              unit, results, MonitorLog{})
      .detach();
  std::thread([results, tailCtx, user = std::string(user), host = std::string(host), unit] {
    results->receive(Context::background());
    tailCtx->cancel();
    clearActiveDeviceUnit(user, host, unit);
  }).detach();

  auto status = remote::streamLines(*tail, [&](std::string_view line, remote::OutputStream from) {
    if (from == remote::OutputStream::kStdout) http::writeSSELine(events, line);
  });
  tailCtx->cancel();
  if (!status && status.error().is(remote::kStartFailed)) {
    stopObservationBestEffort(user, host, unit);
    clearActiveDeviceUnit(user, host, unit);
    return status;
  }
  return {};
}

}  // namespace qv
