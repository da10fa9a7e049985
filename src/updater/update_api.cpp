/*
 * Serves the HTTP handlers that check for an update and apply one. The check handler compares the
 * installed version with the server's latest.json and answers 200 even when the fetch fails,
 * reporting the failure in an "error" field. The apply handler lets one update run at a time:
 * under updateMu it sets updateRunningFlag, takes the injected apply and restart functions or the
 * defaults, and starts a detached thread. That thread runs runUpdateTask and then clears the flag.
 * The setters replace the apply and restart steps from the next apply request on.
 */
#include "updater/update_api.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/app_config.h"
#include "core/log.h"
#include "core/paths.h"
#include "devices/version_compare.h"
#include "http/reply.h"
#include "updater/apply_update.h"
#include "updater/install_dir.h"
#include "updater/latest_info.h"
#include "updater/platform.h"
#include "updater/restart.h"

namespace qv::updater {
namespace {

// updateMu guards the three globals that follow.
std::mutex updateMu;
bool updateRunningFlag = false;
ApplyUpdateFunc applyUpdateFunc;
RestartServiceFunc restartServiceFunc;

// Only one leading 'v' is removed, so "v1.2" becomes "1.2".
std::string withoutLeadingV(std::string s) {
  if (!s.empty() && s.front() == 'v') s.erase(0, 1);
  return s;
}

void runUpdateTask(const std::string& baseURL, const ApplyUpdateFunc& apply,
                   const RestartServiceFunc& restart) {
  // Each failing step is only logged, because the HTTP caller has already been answered by the
  // time this runs.
  auto installDir = DetectInstallDir();
  if (!installDir) {
    logLine("[Updater] Error detecting install dir: " + installDir.error().message());
    return;
  }
  logLine(fmt::format("[Updater] Applying update from {} to {}...", baseURL, *installDir));
  if (auto applied = apply(baseURL, *installDir, nullptr); !applied) {
    logLine("[Updater] Update application failed: " + applied.error().message());
    return;
  }
  logLine("[Updater] Update applied successfully. Restarting service...");
  // The fallback only logs a line; with the default RestartService the update takes effect at the
  // next start.
  restart([] { logLine("[Updater] Direct restart fallback..."); });
}

}  // namespace

void setApplyUpdateFunc(ApplyUpdateFunc func) {
  std::lock_guard lock(updateMu);
  applyUpdateFunc = std::move(func);
}

void setRestartServiceFunc(RestartServiceFunc func) {
  std::lock_guard lock(updateMu);
  restartServiceFunc = std::move(func);
}

bool updateRunning() {
  std::lock_guard lock(updateMu);
  return updateRunningFlag;
}

void updateCheckHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") return http::methodNotAllowed(w);
  std::string current = readVersionFile();
  // An empty version file is reported as "unknown", which then goes through the version comparison
  // like any other text.
  current = withoutLeadingV(current.empty() ? "unknown" : current);

  nlohmann::json reply;
  reply["current"] = current;
  auto info = FetchLatestInfo(appSettings().updateBaseURL);
  if (!info) {
    reply["latest"] = "unknown";
    reply["update_available"] = false;
    reply["error"] = "Failed to check for updates: " + info.error().message();
    return http::writeJSON(w, 200, reply);
  }
  std::string latest = withoutLeadingV(info->Version);
  reply["latest"] = latest;
  // update_available is true only when the current version compares lower than the latest.
  reply["update_available"] = devices::compareVersions(current, latest) < 0;
  reply["released_at"] = info->ReleasedAt;
  reply["os"] = kBuildOS;
  http::writeJSON(w, 200, reply);
}

void updateApplyHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") return http::methodNotAllowed(w);
  w.header().set("Content-Type", "application/json");

  std::unique_lock lock(updateMu);
  // A request made while an update runs gets a 409 and leaves the flag as it is.
  if (updateRunningFlag) {
    lock.unlock();
    return http::writeJSON(w, 409, nlohmann::json{{"error", "アップデートは既に実行中です"}});
  }
  updateRunningFlag = true;
  // The functions are copied under the lock, so a setter running at the same time cannot change
  // them during the start, and the thread owns its copies.
  ApplyUpdateFunc apply = applyUpdateFunc ? applyUpdateFunc : ApplyUpdateFunc(ApplyUpdate);
  RestartServiceFunc restart =
      restartServiceFunc ? restartServiceFunc : RestartServiceFunc(RestartService);
  lock.unlock();

  std::string baseURL = appSettings().updateBaseURL;
  // std::thread throws std::system_error when it cannot start a thread; the flag is then cleared
  // so a later request can try again.
  try {
    std::thread([baseURL, apply = std::move(apply), restart = std::move(restart)] {
      runUpdateTask(baseURL, apply, restart);
      // The flag is cleared under the same mutex once runUpdateTask returns, whether the update
      // succeeded or not.
      std::lock_guard done(updateMu);
      updateRunningFlag = false;
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard done(updateMu);
      updateRunningFlag = false;
    }
    return http::writeError(w, 500, std::string("failed to start the update: ") + e.what());
  }
  // This 200 reply only means the update started; its outcome appears only in the log.
  http::writeJSON(
      w, 200,
      nlohmann::json{
          {"message", "アップデートを開始しました。バックグラウンドで更新処理が実行されています。"},
          {"success", true}});
}

}  // namespace qv::updater
