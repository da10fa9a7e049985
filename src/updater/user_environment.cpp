/*
 * Copies a release's user service unit and desktop entry into the user's home and points a command
 * link in ~/.local/bin at the installed program. Each of the three steps runs only when its source
 * file and target directory exist. Sources are looked for first under scripts/ and then at the
 * release root. Files are placed by copy then rename, and daemon-reload runs only after the unit
 * file was installed.
 */
#include "updater/user_environment.h"

#include <stdio.h>
#include <unistd.h>

#include <filesystem>

#include "core/paths.h"
#include "remote/process.h"
#include "updater/file_copy.h"

namespace qv::updater {
namespace {

// An empty result means neither candidate exists; callers treat it as nothing to install.
std::string firstExisting(const std::string& a, const std::string& b) {
  if (pathExists(a)) return a;
  if (pathExists(b)) return b;
  return {};
}

// Copies beside the final name first, so the final file is never seen half-written.
bool installFile(const std::string& from, const std::string& dir, const std::string& name) {
  // The .new name sits in the target directory itself, so the rename stays on one filesystem and
  // replaces any existing file in one step.
  std::string fresh = dir + "/" + name + ".new";
  if (!copyFile(from, fresh, 0644)) {
    ::unlink(fresh.c_str());
    return false;
  }
  if (::rename(fresh.c_str(), (dir + "/" + name).c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace

void updateUserEnvironmentFiles(const std::string& sourceDir, const std::string& installDir) {
  std::string home = userHomeDir();
  if (home.empty()) return;

  std::string unit = firstExisting(sourceDir + "/scripts/systemd/quelvane-webui.service",
                                   sourceDir + "/quelvane-webui.service");
  std::string unitDir = home + "/.config/systemd/user";
  if (!unit.empty() && isDirectory(unitDir) &&
      installFile(unit, unitDir, "quelvane-webui.service")) {
    (void)remote::run(remote::makeCommand("systemctl", {"--user", "daemon-reload"}));
  }

  std::string desktop = firstExisting(sourceDir + "/scripts/quelvane-webui.desktop",
                                      sourceDir + "/quelvane-webui.desktop");
  std::string appsDir = home + "/.local/share/applications";
  if (!desktop.empty() && isDirectory(appsDir)) {
    installFile(desktop, appsDir, "quelvane-webui.desktop");
  }

  std::string binDir = home + "/.local/bin";
  std::string program = installDir + "/quelvane-webui";
  if (isDirectory(binDir) && pathExists(program)) {
    std::error_code ec;
    // An absolute target keeps the link from resolving relative to binDir; if absolute() fails,
    // the path is linked as given.
    std::string absolute = std::filesystem::absolute(program, ec).string();
    // The old link is removed first because symlink() fails when the name already exists.
    std::string link = binDir + "/quelvane-webui";
    ::unlink(link.c_str());
    (void)::symlink(ec ? program.c_str() : absolute.c_str(), link.c_str());
  }
}

}  // namespace qv::updater
