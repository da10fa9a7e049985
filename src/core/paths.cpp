/*
 * Finds the directories and files the program uses: configuration, data, static files and the
 * version. Each lookup tries the environment, the working directory and the executable's directory
 * in a fixed order.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "core/build_info.h"
#include "core/dotenv.h"
#include "core/fs_util.h"
#include "core/text.h"

namespace qv {

std::string userConfigDir() {
  if (auto xdg = envValue("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  if (auto home = userHomeDir(); !home.empty()) return home + "/.config";
  return {};
}

std::string userHomeDir() { return envValue("HOME"); }

std::string executableDir() {
  char buf[PATH_MAX];
  // Reads the kernel's link to the running executable; one byte is left spare, and n serves as the
  // length because readlink adds no terminator.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  // An executable at the root, such as /app, gives "/".
  return slash == 0 ? "/" : exe.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string getConfigFilePath(const std::string& name) {
  std::string configDir = userConfigDir();
  std::string appDir = configDir.empty() ? std::string() : configDir + "/quelvane-webui";
  if (!appDir.empty()) {
    (void)makeDirectories(appDir, 0755);
    // Search order is the config directory, the working directory, then its parent; when none has
    // the file, a new one goes in the config directory, or under the bare name if there is none.
    if (pathExists(appDir + "/" + name)) return appDir + "/" + name;
  }
  if (pathExists(name)) return name;
  if (pathExists("../" + name)) return "../" + name;
  if (!appDir.empty()) return appDir + "/" + name;
  return name;
}

std::string getStaticDir() {
  if (isDirectory("static")) return "static";
  if (isDirectory("webui/static")) return "webui/static";
  if (auto exe = executableDir(); !exe.empty() && isDirectory(exe + "/webui/static")) {
    return exe + "/webui/static";
  }
  // Falls back to the relative path even when it does not exist.
  if (isDirectory("/opt/quelvane-webui/webui/static")) return "/opt/quelvane-webui/webui/static";
  return "webui/static";
}

std::string getDataDir() {
  if (auto dir = envValue("QUELVANE_DATA_DIR"); !dir.empty()) {
    (void)makeDirectories(dir, 0755);
    return dir;
  }
  std::string base = envValue("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = userHomeDir();
    // Without HOME, the data goes under ./.local/share in the working directory.
    base = (home.empty() ? std::string(".") : home) + "/.local/share";
  }
  std::string dir = base + "/quelvane-webui/data";
  (void)makeDirectories(dir, 0755);
  return dir;
}

std::string readVersionFile() {
  auto fromFile = [](const std::string& path) -> std::string {
    auto content = readFile(path);
    // A missing or blank file gives an empty string, so the next source is tried.
    return content ? std::string(trimSpace(*content)) : std::string();
  };
  if (auto v = fromFile("VERSION"); !v.empty()) return v;
  if (auto exe = executableDir(); !exe.empty()) {
    if (auto v = fromFile(exe + "/VERSION"); !v.empty()) return v;
  }
  // The compiled-in version, trimmed.
  return std::string(trimSpace(kVersion));
}

}  // namespace qv
