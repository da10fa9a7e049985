/*
 * Finds the directory of the running executable from the /proc/self/exe link, resolving further
 * links with realpath when that succeeds and otherwise keeping the link text as read.
 */
#include "updater/install_dir.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace qv::updater {

Result<std::string> DetectInstallDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A zero-length result counts as a failure too.
  if (n <= 0) {
    return fail(
        Error::wrap("failed to get executable path", errnoError("readlink /proc/self/exe", errno)));
  }
  std::string exe(buf, static_cast<std::size_t>(n));
  if (char* resolved = ::realpath(exe.c_str(), nullptr); resolved != nullptr) {
    exe = resolved;
    std::free(resolved);
  }
  return std::filesystem::path(exe).parent_path().string();
}

}  // namespace qv::updater
