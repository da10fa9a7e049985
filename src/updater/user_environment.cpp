#include "updater/user_environment.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/paths.h"
#include "updater/file_copy.h"

extern char** environ;

namespace qv::updater {
namespace {

std::string firstExisting(const std::string& a, const std::string& b) {
  if (pathExists(a)) return a;
  if (pathExists(b)) return b;
  return {};
}

// Copies beside the final name first, so the final file is never seen half-written.
bool installFile(const std::string& from, const std::string& dir, const std::string& name) {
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

// Runs a program found on the search path with its output discarded, and waits for it.
void runQuietly(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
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
    runQuietly({"systemctl", "--user", "daemon-reload"});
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
    std::string absolute = std::filesystem::absolute(program, ec).string();
    std::string link = binDir + "/quelvane-webui";
    ::unlink(link.c_str());
    (void)::symlink(ec ? program.c_str() : absolute.c_str(), link.c_str());
  }
}

}  // namespace qv::updater
