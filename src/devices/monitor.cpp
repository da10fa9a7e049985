/*
 * Runs a background loop that probes every board in devices.json and writes each board's result
 * back into its entry. A cycle reads and decodes the file under devicesFileMu and probes the
 * entries with the lock released. It then retakes the lock, rereads the file and merges the
 * results by host and user, so edits made during probing are kept. Cycles follow a fixed grid
 * counted from the start, and startDeviceMonitor runs the loop on a detached thread with a
 * background context.
 */
#include "devices/monitor.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/time_format.h"
#include "core/timings.h"
#include "devices/devices_file.h"
#include "devices/status_probe.h"
#include "devices/version_status.h"
#include "remote/ssh_target.h"

namespace qv::devices {
namespace {

// The result fields that probeEntry writes and mergeProbeResults copies; the two must name the
// same six keys.
constexpr std::array<const char*, 6> kResultKeys = {"status",          "tx_status",
                                                    "observe_version", "observe_version_status",
                                                    "webui_version",   "last_checked"};

constexpr std::string_view kErrorPrefix = "Background Monitor Error: ";

// The text value of a key; anything else counts as empty.
std::string textField(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void probeEntry(const ContextPtr& ctx, nlohmann::json& entry, std::size_t index,
                const std::string& webuiVersion) {
  std::string host = textField(entry, "host");
  std::string user = textField(entry, "user");
  // Entries without host or user text are skipped silently and keep their old result fields.
  if (host.empty() || user.empty()) return;
  if (auto ok = remote::validateSSHCredentials(user, host); !ok) {
    logLine(fmt::format("{}skipping device {}: {}", kErrorPrefix, index, ok.error().message()));
    return;
  }
  ProbeRun run = runDeviceProbe(ctx, user, host);
  if (run.validationFailed) {
    logLine(fmt::format("{}invalid SSH target for device {}: {}", kErrorPrefix, index,
                        run.status.error().message()));
    return;
  }
  ProbeResult probe;
  std::string verdict = "unknown";
  // A failed probe is still recorded, as offline with the verdict "unknown".
  if (!run.status) {
    probe.status = "offline";
  } else {
    probe = parseDeviceStatusProbe(run.output);
    // A board that answered but printed no observe marker is up, so not offline.
    if (probe.status == "unknown") probe.status = "standby";
    verdict = observeVersionStatus(probe.version, webuiVersion);
  }
  entry["status"] = probe.status;
  entry["tx_status"] = probe.txStatus;
  entry["observe_version"] = probe.version;
  entry["observe_version_status"] = verdict;
  entry["webui_version"] = webuiVersion;
  entry["last_checked"] = formatTimestamp(std::chrono::system_clock::now());
}

}  // namespace

// For each fresh entry, the first probed entry with the same host and user supplies all six result
// keys, and a key it lacks becomes null. Fresh entries with no match, e.g. boards added during the
// cycle, keep what they had.
void mergeProbeResults(nlohmann::json& fresh, const nlohmann::json& probed) {
  for (auto& entry : fresh) {
    std::string host = textField(entry, "host");
    std::string user = textField(entry, "user");
    for (const auto& twin : probed) {
      if (textField(twin, "host") != host || textField(twin, "user") != user) continue;
      for (const char* key : kResultKeys) {
        auto it = twin.find(key);
        entry[key] = it != twin.end() ? *it : nlohmann::json(nullptr);
      }
      break;
    }
  }
}

void monitorCycle(const ContextPtr& ctx) {
  Result<std::string> content;
  {
    std::lock_guard lock(devicesFileMu());
    content = readDevicesFile();
  }
  // A missing file just ends the cycle; other read errors are logged.
  if (!content) {
    if (!content.error().is(kNotFound)) {
      logLine(fmt::format("{}could not read devices.json: {}", kErrorPrefix,
                          content.error().message()));
    }
    return;
  }
  auto devices = decodeDeviceList(*content);
  if (!devices) {
    logLine(fmt::format("{}json parse failed: {}", kErrorPrefix, devices.error().message()));
    return;
  }
  std::string webuiVersion = currentObserveCompareVersion();
  for (std::size_t i = 0; i < devices->size(); ++i) {
    // Checked between boards, so a stop does not wait for the whole list; nothing is written in
    // that case.
    if (ctx && ctx->done()) return;
    probeEntry(ctx, (*devices)[i], i, webuiVersion);
  }

  // The list may have been edited while the boards were probed: merge into what is there now.
  std::lock_guard lock(devicesFileMu());
  // The lock is held across reread, merge and write, so no other writer can change the file in
  // between.
  auto again = readDevicesFile();
  // A failed reread or decode drops this cycle's results without a log line.
  if (!again) return;
  auto fresh = decodeDeviceList(*again);
  if (!fresh) return;
  mergeProbeResults(*fresh, *devices);
  (void)writeDevicesFile(*fresh);
}

NextCycle nextMonitorCycle(std::chrono::steady_clock::time_point anchor,
                           std::chrono::steady_clock::duration interval, long long lastTick,
                           std::chrono::steady_clock::time_point now) {
  // Ticks fall at anchor + k*interval. If the next one is still ahead, the loop waits for it; if
  // it has passed, the cycle runs now as the latest tick already passed. E.g. with interval 60 s
  // and lastTick 2 the due time is 180 s: at 170 s this gives {3, 180 s}, at 430 s it gives {7,
  // now}, and the next due time is 480 s, so missed ticks are not run back to back.
  auto due = anchor + (lastTick + 1) * interval;
  if (now < due) return {lastTick + 1, due};
  return {(now - anchor) / interval, now};
}

void runDeviceMonitor(const ContextPtr& ctx) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration interval = timings().deviceMonitorInterval;
  const Clock::time_point anchor = Clock::now();
  long long tick = 0;
  // The first cycle runs at once; later cycles wait for the grid.
  monitorCycle(ctx);
  while (!ctx->done()) {
    NextCycle next = nextMonitorCycle(anchor, interval, tick, Clock::now());
    // A due time already passed gives no wait.
    if (auto wait = next.at - Clock::now(); wait > Clock::duration::zero()) {
      // When sleepFor returns false, the monitor ends.
      if (!sleepFor(ctx, wait)) return;
    }
    tick = next.tick;
    monitorCycle(ctx);
  }
}

void startDeviceMonitor() {
  // Interrupt and termination signals belong to the one thread that waits for them: the
  // monitor thread starts with every signal blocked (its child processes get a clean mask).
  sigset_t all, old;
  sigfillset(&all);
  // The new thread takes the mask in force when it is created, so the full mask lasts only for the
  // creation and the caller's own mask is restored right after.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // Detached, so nothing waits for or joins the thread.
  std::thread([] { runDeviceMonitor(Context::background()); }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace qv::devices
