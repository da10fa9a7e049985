/*
 * Deletes the ".old" and ".new" top-level entries that DeployFiles leaves behind in the install
 * directory. Errors from removing them are ignored, so an entry that cannot be deleted stays until
 * a later run.
 */
#include "updater/cleanup.h"

#include "updater/file_copy.h"
#include "updater/install_dir.h"

namespace qv::updater {

Status CleanupOldFiles(const std::string& installDir) {
  std::string dir = installDir;
  if (dir.empty()) {
    auto detected = DetectInstallDir();
    if (!detected) return fail(detected.error());
    dir = *detected;
  }
  auto names = listDirectory(dir);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    // Only names directly in the directory are tested, and the suffix match is case-sensitive, so
    // ".OLD" is kept.
    if (name.ends_with(".old") || name.ends_with(".new")) removeAllQuietly(dir + "/" + name);
  }
  return {};
}

}  // namespace qv::updater
