#include "devices/reboot.h"

#include <fmt/format.h>

#include "core/context.h"
#include "core/log.h"
#include "core/timings.h"
#include "devices/device_target.h"
#include "http/reply.h"
#include "remote/process.h"
#include "remote/remote_command.h"

namespace qv::devices {

void rebootHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  auto target = readDeviceTarget(req);
  if (!target) {
    http::writeError(w, 400, target.error().message());
    return;
  }
  // Not tied to the request: a reboot that was asked for goes through even if the browser
  // leaves. Bounded, because these options set no connection limit.
  ContextPtr ctx = Context::withTimeout(Context::background(), timings().deviceRebootDeadline);
  auto cmd = remote::sshCommandContext(ctx, target->user, target->host, remote::rebootSSHOptions(),
                                       "reboot");
  if (!cmd) {
    http::writeError(w, 400, cmd.error().message());
    return;
  }
  if (auto ran = remote::run(*cmd); !ran) {
    logLine(fmt::format("Reboot command sent to {}@{}. Note: SSH might disconnect: {}",
                        target->user, target->host, ran.error().message()));
  }
  ctx->cancel();
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write("Reboot command sent");
}

}  // namespace qv::devices
