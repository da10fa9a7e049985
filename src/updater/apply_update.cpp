/*
 * Runs one update from end to end, in this order: resolve the install directory, read the
 * latest-release information, pick the package for this build's OS and architecture, download and
 * verify it, extract it into a fresh staging directory, and deploy it. Each step's failure is
 * wrapped with a short context message and returned at once. The OnExit guards are created only
 * once their resources exist. They remove the archive and the staging directory on every return
 * after that point, in reverse order of creation.
 */
#include "updater/apply_update.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/log.h"
#include "core/text.h"
#include "core/timings.h"
#include "updater/deploy.h"
#include "updater/download.h"
#include "updater/extract.h"
#include "updater/file_copy.h"
#include "updater/install_dir.h"
#include "updater/latest_info.h"
#include "updater/package_name.h"
#include "updater/platform.h"
#include "updater/temp_names.h"

namespace qv::updater {
namespace {

// Runs an action when the scope ends, whichever way it ends.
template <typename F>
class OnExit {
 public:
  // F must be callable with no arguments. Copying is deleted so the action runs exactly once.
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

bool isZipName(std::string_view name) { return asciiLower(name).ends_with(".zip"); }

}  // namespace

Status ApplyUpdate(const std::string& baseURL, const std::string& installDir,
                   const HttpClient* client) {
  // The fallback is built even when a client is passed; it is simply left unused then.
  HttpClient fallback{timings().updateDownloadTimeout};
  const HttpClient& http = client != nullptr ? *client : fallback;
  std::string install = installDir;
  if (install.empty()) {
    auto detected = DetectInstallDir();
    if (!detected) return fail(Error::wrap("failed to detect install directory", detected.error()));
    install = *detected;
  }

  auto info = FetchLatestInfo(baseURL, &http);
  if (!info) return fail(Error::wrap("update check failed", info.error()));
  auto package = ResolvePackageName(*info, kBuildOS, kBuildArch);
  if (!package) return fail(package.error());

  std::string base = baseURL;
  // A single trailing slash is dropped so the package URL has one separator: a base of "dl/" and a
  // name of "pkg.zip" give "dl/pkg.zip".
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/" + package->name;
  logLine(fmt::format("[Updater] Downloading and verifying {}...", url));
  auto archivePath = DownloadAndVerifyPackage(url, package->checksum, &http);
  if (!archivePath) return fail(Error::wrap("download/verify failed", archivePath.error()));
  // The lambda captures archivePath by reference; it is declared before the guard, so it is still
  // alive when the guard's destructor runs.
  OnExit removeArchive([&] { ::unlink(archivePath->c_str()); });

  auto staging = createTempDir("quelvane-update-extract-");
  if (!staging) return fail(Error::wrap("failed to create extraction directory", staging.error()));
  OnExit removeStaging([&] { removeAllQuietly(*staging); });
  logLine("[Updater] Extracting package into staging area...");

  // The suffix test ignores letter case, so "PKG.ZIP" is read as a zip. Every other name is
  // treated as a gzip-compressed tar.
  Status extracted = isZipName(package->name) ? ExtractZip(*archivePath, *staging)
                                              : ExtractTarGz(*archivePath, *staging);
  if (!extracted) return fail(Error::wrap("extraction failed", extracted.error()));

  logLine(fmt::format("[Updater] Deploying files to {}...", install));
  // Deploying copies out of the staging directory, which is still present here; it is removed only
  // when the function returns.
  if (auto deployed = DeployFiles(*staging, install); !deployed) {
    return fail(Error::wrap("deploy failed", deployed.error()));
  }
  logLine(fmt::format("[Updater] Successfully deployed new version to {}", install));
  return {};
}

}  // namespace qv::updater
